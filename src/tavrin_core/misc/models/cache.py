"""What one cell run leaves behind."""

from typing import Any, Dict, List, Optional

from pydantic import BaseModel

from .captured import TavrinCapturedModel


class TavrinComponentOutputsSummaryModel(BaseModel):
    """Names a run defined, by kind."""

    classes: List[str] = []
    functions: List[str] = []
    objects: List[str] = []
    modules: List[str] = []


class TavrinCacheModel(BaseModel):
    """Result of one run: the outputs; for a failed run exception_msg, and in captured what it wrote before its
    error."""

    module_statements: Optional[Dict[str, str]] = None
    non_module_outputs: Optional[Dict[str, Any]] = None
    last_output: Any = None
    captured: Optional[List[TavrinCapturedModel]] = None
    outputs_summary: Optional[TavrinComponentOutputsSummaryModel] = None
    exception_msg: Optional[List[str]] = None
