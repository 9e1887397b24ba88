from .output_tap import TavrinOutputTap
