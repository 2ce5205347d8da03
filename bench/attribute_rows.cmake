nl_add_benchmark(attribute_rows LIBS nl::attributes Qt6::Widgets)
