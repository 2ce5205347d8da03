# Appending lines to the console window against a bare QPlainTextEdit.
nl_add_benchmark(console_window LIBS nl::app Qt6::Widgets)
