# The grid of a library opened cold: every thumbnail on screen rendered in the background.
if(TARGET nl_samplelibrary)
    nl_add_benchmark(grid_thumbnails LIBS nl::samplelibrary nl::browser nl::app nl::document nl::model Qt6::Widgets)
endif()
