from .captured_io import TavrinCapturedIO
from .output_tap import TavrinOutputTap
