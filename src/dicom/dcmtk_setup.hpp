// One-time process set-up of the DICOM toolkit: its dictionary is made, its RLE decoder is
// registered and its own logger is silenced (library code prints nothing). Every module that
// opens, decodes or writes DICOM through the toolkit calls ensure() first; later calls cost one
// atomic load.
#pragma once

namespace qrv::dcmtk_setup {

void ensure();

// The JPEG and JPEG-LS decoders, opened and registered on the first call (which also does
// ensure()): the one place that decodes compressed pixel data calls it first, so that a program
// that reads only native pixels never maps their libraries.
void ensure_decoders();

}  // namespace qrv::dcmtk_setup
