"""Pipeline components: a notebook code cell as a node of the pipeline graph.

Names are resolved on first use, so importing this package loads neither the
kernel machinery nor the execution routines.
"""

__all__ = ["TavrinComponentSnippetNode"]


def __getattr__(name):
    if name == "TavrinComponentSnippetNode":
        from .snippet_node import TavrinComponentSnippetNode

        return TavrinComponentSnippetNode
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
