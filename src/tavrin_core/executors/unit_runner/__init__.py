from .run_routines import SHELL_INIT_LOCALS, execute_in_process, execute_in_shell

__all__ = ["SHELL_INIT_LOCALS", "execute_in_process", "execute_in_shell"]
