// Reading the start of a found file for its preview, by the rules each
// source kind was found by: carved files as byte ranges of the volume (a
// two-fragment photo as its two pieces), everything else by the volume's
// file system (an NTFS record's unnamed data stream, consecutive FAT
// clusters, an exFAT file along its chain or as its one contiguous run).
//
// A preview reports no reading problem: whatever stops the reading (a bad
// position, a record now holding another file, a read error, the size
// limit), the bytes read so far are what is shown.  Only a volume whose file
// system cannot be recognised, an NTFS volume that cannot be opened for
// reading records, or a record number past the end of the MFT (the error the
// recovery of that record gives) refuses the preview.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/engine_error.h"
#include "common/byte_reader.h"
#include "disk/volume_source.h"
#include "exfat/exfat_params.h"
#include "preview/preview_buffer.h"
#include "preview/preview_scale.h"
#include "found/scan_entry.h"

namespace kd {

// The found file, as the page copies it from its scan entry.
struct PreviewRequest {
  uint64_t record_number = 0;
  uint64_t size = 0;
  std::string name;
  FileSource source = FileSource::NtfsMft;
};

// Copies up to `wanted` bytes of the exFAT file named by an ExfatDirectory
// record_number into buf: along its cluster chain, stopping at the chain's
// end, a free or bad entry, or the first cluster met twice; a file stored
// without a chain as its one contiguous run.  Gives the bytes copied, or the
// first error (CorruptStructure for a first cluster below 2; Io for a read,
// or the buffer's "preview size limit reached"), the bytes copied before it
// staying in buf.
Result<uint64_t> read_exfat_chain(const ExfatParams& params, uint64_t record_number, uint64_t wanted,
                                  PreviewBuffer& buf);

// Fills buf with the start of the file on the opened volume (positions
// relative to the volume's start, volume_length bytes long).  Fails only
// when, for a file that is not carved, the volume's file system is not
// recognised (the exFAT check's error; or the volume is recognised as more
// than one), the NTFS scan context cannot be opened, or the record lies past
// the end of the MFT.
Result<void> read_preview_bytes(const ByteReader& volume, uint64_t volume_length, const PreviewRequest& request,
                                PreviewBuffer& buf);

// The answer of a preview: a data URL, or nothing when the bytes read match
// no inert content type; else the refusal text.
using PreviewResult = Expected<std::optional<std::string>, std::string>;

// box: where the page shows the preview.  A JPEG photo larger than it is
// read whole (up to kScaledPhotoLimit) and answered scaled to fit it
// (preview_scale.h); without a box the bytes are answered as read.
PreviewResult preview_volume_file(const ByteReader& volume, uint64_t volume_length, const PreviewRequest& request,
                                  std::optional<PreviewBox> box = std::nullopt);

// Opens the source's device read-only (its failure is the refusal), reads,
// closes it and gives the answer.
PreviewResult get_file_preview_worker(const VolumeSource& source, const PreviewRequest& request,
                                      std::optional<PreviewBox> box = std::nullopt);

}  // namespace kd
