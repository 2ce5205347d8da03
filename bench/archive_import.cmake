nl_add_benchmark(archive_import LIBS nl::archive nl::skygen Qt6::Core)
