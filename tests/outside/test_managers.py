"""SessionManager and ExecutionManager."""

from quenda.core.execution import ExecutionManager
from quenda.sessions.manager import SessionManager


def test_session_lifecycle():
    manager = SessionManager()
    first, second = manager.create_session(), manager.create_session()
    assert isinstance(first, str) and first != second
    assert manager.get_session(first)["session_id"] == first
    assert manager.end_session(first) is True
    assert manager.get_session(first) is None
    assert manager.end_session(first) is False
    assert manager.get_session(second) is not None


def test_execution_manager_keeps_registrations_in_order():
    manager, model, agent = ExecutionManager(), object(), object()
    manager.register_model(model)
    manager.register_model(model)
    manager.register_agent(agent)
    assert manager.models == [model, model] and manager.agents == [agent]
