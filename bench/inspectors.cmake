nl_add_benchmark(inspectors LIBS nl::inspectors nl::canvas nl::browser nl::attributes nl::app nl::document nl::model
                 Qt6::Widgets)
