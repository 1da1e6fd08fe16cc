// One-time process set-up of the DICOM toolkit: its pixel-data decoders are registered and its
// own logger is silenced (library code prints nothing). Every module that opens, decodes or
// writes DICOM through the toolkit calls ensure() first; later calls cost one atomic load.
#pragma once

namespace qrv::dcmtk_setup {

void ensure();

}  // namespace qrv::dcmtk_setup
