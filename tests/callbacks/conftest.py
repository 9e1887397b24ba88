from report_server import make_server, report_server  # noqa: F401
