"""Keeps client sessions in memory."""

import time
from typing import Any, Dict, Optional


class SessionManager:
    """Sessions by identifier, held in memory for the life of the manager."""

    def __init__(self) -> None:
        self.sessions: Dict[str, Dict[str, Any]] = {}

    def create_session(self) -> str:
        """Start a session and return its identifier."""
        import uuid

        session_id = uuid.uuid4().hex
        self.sessions[session_id] = {"session_id": session_id, "created_at": time.time()}
        return session_id

    def get_session(self, session_id: str) -> Optional[Dict[str, Any]]:
        """The session's record, or None when there is no such session."""
        return self.sessions.get(session_id)

    def end_session(self, session_id: str) -> bool:
        """End a session; True when it existed."""
        return self.sessions.pop(session_id, None) is not None
