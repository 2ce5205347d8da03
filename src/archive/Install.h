#pragma once

// What the archive library installs in the program before the first window opens.

namespace nl::archive {

// Makes the archive's SIMBAD and NED look-ups the program's name resolvers
// (NameResolverRegistry), shared by the plate-solver sheet and the archive search. A service whose
// archive base is off falls back to the registry's configured JSON look-up, if any.
void installResolvers();

} // namespace nl::archive
