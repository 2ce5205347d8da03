# One line per benchmark program. Each benchmark's own lines are kept together.
