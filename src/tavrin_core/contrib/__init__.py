"""Third-party stores, opened the way the package relies on them."""

from . import diskcache

__all__ = ["diskcache"]
