"""The run-time annotations of the compiled modules: every function and method carries what a
Python module written with its stub's signature would carry, and tools that read annotations
(inspect, typing, FastAPI) see the declared types."""

import ast
import asyncio
import importlib
import inspect
import typing

import httpx
import pytest
from fastapi import FastAPI

from test_stubs import COMPILED, stub_path, stub_tree
from ws_server import serve


def stub_functions(module_name):
    """(qualified name, definition) of every function and method that the stub declares."""
    for node in stub_tree(module_name).body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            yield node.name, node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    yield f"{node.name}.{item.name}", item


def stub_namespace(module_name):
    """What the stub's annotations name: its imports, run for real, and the module's own classes."""
    module = importlib.import_module(module_name)
    namespace = {"__name__": module_name, "__package__": module.__package__}
    for node in stub_tree(module_name).body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            exec(compile(ast.Module([node], type_ignores=[]), str(stub_path(module_name)), "exec"), namespace)
        elif isinstance(node, ast.ClassDef):
            namespace[node.name] = getattr(module, node.name)
    return namespace


def written_in_python(module_name, definition):
    """The stub's definition run as Python source: the function a hand-written module would hold."""
    namespace = stub_namespace(module_name)
    exec(compile(ast.Module([definition], type_ignores=[]), str(stub_path(module_name)), "exec"), namespace)
    return namespace[definition.name]


def runtime_object(module_name, qualname):
    obj = importlib.import_module(module_name)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


DECLARED = [
    pytest.param(module_name, qualname, definition, id=f"{module_name.rsplit('.', 1)[1]}.{qualname}")
    for module_name in COMPILED
    for qualname, definition in stub_functions(module_name)
]


@pytest.mark.parametrize("module_name, qualname, definition", DECLARED)
def test_annotations_are_those_of_the_stub(module_name, qualname, definition):
    runtime = runtime_object(module_name, qualname)
    python = written_in_python(module_name, definition)
    # The very objects, in the order a def gives them (parameters, then the return type);
    # types and typing objects, never texts to be evaluated.
    assert list(runtime.__annotations__.items()) == list(python.__annotations__.items())
    assert not [value for value in runtime.__annotations__.values() if isinstance(value, str)]
    assert typing.get_type_hints(runtime) == typing.get_type_hints(python)
    assert inspect.signature(runtime) == inspect.signature(python)


def test_bound_methods_show_the_annotations():
    from quenda.agents.resource_monitor.policies import PolicyResult, ResourcePolicy

    evaluate = ResourcePolicy().evaluate
    assert typing.get_type_hints(evaluate) == {"metrics": typing.Dict[str, typing.Any], "return": PolicyResult}
    assert str(inspect.signature(evaluate)) == "(metrics: Dict[str, Any]) -> quenda.agents.resource_monitor.policies.PolicyResult"


@pytest.mark.parametrize("module_name", COMPILED)
def test_every_compiled_function_of_the_module_has_a_stub_signature(module_name):
    from quenda.models.roster import get_roster

    compiled = type(get_roster)
    module = importlib.import_module(module_name)
    defined = set()
    for name, value in vars(module).items():
        if isinstance(value, compiled) and value.__module__ == module_name:
            defined.add(name)
        elif isinstance(value, type) and value.__module__ == module_name:
            defined |= {f"{name}.{attr}" for attr, member in vars(value).items() if isinstance(member, compiled)}
    assert defined
    assert defined - {qualname for qualname, _ in stub_functions(module_name)} == set()


def test_command_callbacks_carry_no_annotations_like_a_bare_def():
    from quenda.cli.commands import agents

    for command in (agents.agents_group, agents.connectivity_metrics, agents.resource_check):
        assert command.callback.__annotations__ == {}
        assert typing.get_type_hints(command.callback) == {}
        assert str(inspect.signature(command.callback)) == "()"


# --- a FastAPI application whose routes are the catalogue functions themselves ------------


def catalogue_app():
    from quenda.models.roster import get_roster, is_model_supported

    app = FastAPI()
    app.get("/roster/{provider}")(get_roster)
    app.get("/supported/{provider}")(is_model_supported)
    return app


def test_fastapi_routes_take_their_types_from_the_annotations():
    async def scenario():
        async with serve(catalogue_app()) as port, httpx.AsyncClient(base_url=f"http://127.0.0.1:{port}") as http:
            schema = (await http.get("/openapi.json")).json()
            roster = await http.get("/roster/Claude")
            supported = await http.get("/supported/openai", params={"model_name": "gpt-4"})
            unsupported = await http.get("/supported/openai", params={"model_name": "GPT-4"})
            missing = await http.get("/supported/openai")
            return schema, roster, supported, unsupported, missing

    schema, roster, supported, unsupported, missing = asyncio.run(scenario())

    roster_op = schema["paths"]["/roster/{provider}"]["get"]
    assert [(p["name"], p["in"], p["required"], p["schema"]["type"]) for p in roster_op["parameters"]] == [
        ("provider", "path", True, "string")]
    table = roster_op["responses"]["200"]["content"]["application/json"]["schema"]
    assert table["type"] == "array"
    assert table["items"]["type"] == "object" and table["items"]["additionalProperties"] == {"type": "string"}

    supported_op = schema["paths"]["/supported/{provider}"]["get"]
    assert [(p["name"], p["in"], p["required"], p["schema"]["type"]) for p in supported_op["parameters"]] == [
        ("provider", "path", True, "string"), ("model_name", "query", True, "string")]
    assert supported_op["responses"]["200"]["content"]["application/json"]["schema"]["type"] == "boolean"

    assert roster.status_code == 200
    assert [entry["name"] for entry in roster.json()] == [
        "claude-3-opus-20240229", "claude-3-sonnet-20240229", "claude-3-haiku-20240307"]
    assert (supported.status_code, supported.json()) == (200, True)
    assert (unsupported.status_code, unsupported.json()) == (200, False)
    # The required query parameter that the signature declares, checked by FastAPI itself.
    assert missing.status_code == 422
    assert [error["loc"] for error in missing.json()["detail"]] == [["query", "model_name"]]
