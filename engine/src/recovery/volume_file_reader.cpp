#include "recovery/volume_file_reader.h"

#include "recovery/carved_copy.h"

namespace kd {

CopyResult VolumeFileReader::copy(const RecoverRequest& request, OutputFile& out) {
  switch (request.source) {
    case FileSource::Carved: return copy_volume_range(device_, request.record_number, request.size, out);
    case FileSource::CarvedFragmented:
      return copy_bifragment_jpeg(device_, request.record_number, volume_length_, out);
    default: return copy_recorded(request, out);
  }
}

}  // namespace kd
