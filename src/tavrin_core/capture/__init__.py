from .output_tap import TavrinOutputTap
from .captured_io import TavrinCapturedIO
