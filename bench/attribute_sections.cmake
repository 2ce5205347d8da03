nl_add_benchmark(attribute_sections LIBS nl::attributes Qt6::Widgets)
