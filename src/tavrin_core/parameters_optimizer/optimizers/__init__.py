from .tuning_driver import TavrinHPOptimizer, get_search_space
