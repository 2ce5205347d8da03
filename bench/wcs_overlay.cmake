nl_add_benchmark(wcs_overlay LIBS nl::canvas nl::astrometry Qt6::Widgets)
