"""The README's example, typed and extended to the other modules: mypy --strict must accept it
as it stands, and it runs (all but ``ask``, which needs the Claude message service)."""

import asyncio
from typing import Any, Dict, List, Optional

from quenda.agents.connectivity import ConnectivityAgent
from quenda.agents.resource_monitor import ResourceMonitor
from quenda.agents.resource_monitor.actions import ResourceAction
from quenda.agents.resource_monitor.policies import ExecutionTarget, PolicyResult, ResourcePolicy, ResourceState
from quenda.client.keystone import QuendaKeystone
from quenda.core.websocket import WebSocketManager, WebSocketMessage, WebSocketMessageType
from quenda.models.base import ModelType
from quenda.models.claude import ClaudeModel
from quenda.models.roster import get_roster, is_model_supported


async def route(metrics: Dict[str, Any]) -> ExecutionTarget:
    result: PolicyResult = ResourcePolicy(cpu_threshold=70).evaluate(metrics)
    response: Dict[str, Any] = await ResourceAction().execute(result)
    print(response["actions"])
    if result.state is ResourceState.CRITICAL:
        return ExecutionTarget.CLOUD
    return result.target


async def ask(model: ClaudeModel, prompt: str) -> str:
    if not await model.initialize():
        return ""
    whole: Dict[str, Any] = await model.generate(prompt, request_id="r1", temperature=0.2)
    context: List[Dict[str, Any]] = [{"role": "assistant", "content": str(whole["response"])}]
    chunks: List[str] = []
    async for chunk in model.generate_streaming(prompt, context=context):
        chunks.append(chunk)
    await model.shutdown()
    return "".join(chunks)


async def main() -> None:
    client = QuendaKeystone()
    hooked: bool = await client.hook_model(ModelType.OLLAMA, "llama3", endpoint="http://127.0.0.1:11434")
    client.hook_agent(ResourceMonitor())
    client.hook_agent(ConnectivityAgent())
    metrics: Optional[Dict[str, Any]] = await client.get_connectivity_metrics()
    print(hooked, metrics)
    print(ResourcePolicy().evaluate(ResourceMonitor().collect_metrics()))
    print(await route({"cpu": {"usage_percent": 12.5}}))
    print(is_model_supported("claude", "claude-3-haiku-20240307"), len(get_roster("openai")))
    hub = WebSocketManager()
    await hub.broadcast_message(WebSocketMessage(type=WebSocketMessageType.METRICS, data={}))
    await client.shutdown()


if __name__ == "__main__":
    asyncio.run(main())
