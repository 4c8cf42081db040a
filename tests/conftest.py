"""Shared test setup: tiktoken reads cl100k_base from the shared data folder when it exists."""

import os
from pathlib import Path

_TIKTOKEN_DIR = Path(__file__).resolve().parents[2] / "shared" / "data" / "tiktoken"
if _TIKTOKEN_DIR.is_dir():
    os.environ.setdefault("TIKTOKEN_CACHE_DIR", str(_TIKTOKEN_DIR))
