#pragma once

// Real sample images of Debian packages for the peer tests, fetched once into the user's cache
// (apt-get download, then dpkg-deb -x; never installed). Each fetch unpacks into a folder of its
// own and moves the tree into place in one rename, so test programs running side by side never
// see a half-written file.

#include <QString>

namespace nl::test {

// ngc1316o.fit of ftools-fv (440 × 300, about 7" per pixel, the galaxy NGC 1316); empty when it
// is not there and cannot be fetched.
QString ngc1316SampleImage();

} // namespace nl::test
