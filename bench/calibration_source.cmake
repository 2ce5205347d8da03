nl_add_benchmark(calibration_source LIBS nl::attributes nl::document nl::model Qt6::Widgets)
