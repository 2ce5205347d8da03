nl_add_benchmark(report LIBS nl::export nl::canvas nl::document nl::model nl::image Qt6::Widgets Qt6::PrintSupport)
