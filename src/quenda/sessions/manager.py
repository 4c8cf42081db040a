"""Keeps client sessions in memory."""

import time


class SessionManager:
    """Sessions by identifier, held in memory for the life of the manager."""

    def __init__(self):
        self.sessions = {}

    def create_session(self):
        """Start a session and return its identifier."""
        import uuid

        session_id = uuid.uuid4().hex
        self.sessions[session_id] = {"session_id": session_id, "created_at": time.time()}
        return session_id

    def get_session(self, session_id):
        """The session's record, or None when there is no such session."""
        return self.sessions.get(session_id)

    def end_session(self, session_id):
        """End a session; True when it existed."""
        return self.sessions.pop(session_id, None) is not None
