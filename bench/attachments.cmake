nl_add_benchmark(attachments LIBS nl::inspectors nl::document nl::model Qt6::Widgets)
