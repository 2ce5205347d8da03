nl_add_benchmark(version_image_pairs LIBS nl::app nl::document nl::render nl::model Qt6::Widgets)
