#pragma once

// The simple image access sources: the Digitized Sky Survey, the Sloan Digital Sky Survey, the
// Hubble Data Archive, the Keck Observatory Archive and the SkyMapper Southern Sky Survey. Each
// is an SIASearch with its template and its mapping of table cells to row keys.

#include "archive/SIASearch.h"

namespace nl::archive {

// Every band and survey; "previewURL" is the GIF beside the compressed FITS file, "dataId" the
// SHA-1 of the preview address (the same image gets the same identity in every search), and
// every row is a "Light" frame.
class DSSSearch final : public SIASearch {
public:
    DSSSearch();
};

// Data release 12, every format: each image is listed as JPEG and as FITS; the JPEG rows become
// the preview of the rows after them and are not results. Only the QUERY_STATUS rule applies,
// its text cut at 256 characters.
class SDSSSearch final : public SIASearch {
public:
    SDSSSearch();
};

// The instrument "HST"; "previewURL" is the archive's preview of the title, percent-encoded.
class HSTSearch final : public SIASearch {
public:
    HSTSearch();
};

// The instrument "NIRC2", with a time-out of 180 s.
class KOASearch final : public SIASearch {
public:
    KOASearch();
};

// At most 1/12 degree around the centre.
class SMSSSSearch final : public SIASearch {
public:
    SMSSSSearch();
};

} // namespace nl::archive
