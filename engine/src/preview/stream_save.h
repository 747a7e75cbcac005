// Saving one named data stream (an alternate data stream) of an NTFS file
// as a file of its own in a folder the user chose.
//
// The file is always created new, under the safe form of the owning file's
// name, a dot and the stream's name, numbered like "report.pdf.Zone (2).Identifier"
// when that name is taken: an existing file (one a recovery wrote, or the
// user's own) is never emptied or overwritten.  The record and the stream are
// looked up before anything is created, so a refused save leaves nothing
// behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/byte_reader.h"
#include "disk/volume_source.h"

namespace kd {

// The refusal of a save of the unnamed stream, which is the file's contents
// and is recovered with the file.
inline constexpr std::string_view kDefaultStreamRefusal = "the default stream is recovered with its file";

struct StreamSaveRequest {
  uint64_t record_number = 0;
  std::string file_name;    // the owning file's name, for the output name
  std::string stream_name;  // matched without regard to case, by the volume's upcase table
  std::string dest_dir;
};

using StreamSaveResult = Expected<uint64_t, std::string>;

// Gives the number of bytes written.  Failures, in the order checked: an
// empty stream name (kDefaultStreamRefusal); the NTFS volume reader's own
// text for a volume that is not NTFS; "ntfs parser error: " and the reason
// for an unusable MFT or $Bitmap, a record that cannot be read, a folder
// ("cannot recover a directory as file data"), no such stream ("record has
// no \"{name}\" $DATA stream"), a stream that cannot be opened (encrypted);
// the system's text when the folder or the file cannot be created; then
// while copying, "ntfs parser error: " for a read or decoding failure and
// "I/O error: " for a failed write (the partial file stays).
StreamSaveResult save_record_stream(const ByteReader& volume, const StreamSaveRequest& request);

// Opens the source's device read-only (its failure is the display text of
// the engine error) and saves the stream.
StreamSaveResult recover_alternate_stream_worker(const VolumeSource& source, const StreamSaveRequest& request);

}  // namespace kd
