nl_add_benchmark(solver_sheets LIBS nl::solversheets nl::skygen)
