// The blocking job of a recovery: prepares the destination, opens the
// source volume, recognises its file system (volume_open/) and runs the
// recovery loop with a reader over it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/expected.h"
#include "device/device_reader.h"
#include "disk/volume_source.h"
#include "recovery/recover_request.h"
#include "recovery/request_source.h"

namespace kd {

// The number of files recovered, or the text of a failure before the loop
// started (the destination cannot be created, the device cannot be opened,
// no supported file system); no event is sent then.  Once the loop runs,
// every file ends in FileDone or FileFailed and the run in one Finished.
// Folders the worker made for the destination are removed again when
// nothing was saved into them.
Expected<uint32_t, std::string> recover_files_worker(EventSink& sink, const VolumeSource& source,
                                                     const std::string& dest_dir, RecoverRequestSource& files,
                                                     const CancelFlag& cancel, std::ostream& diagnostics);
Expected<uint32_t, std::string> recover_files_worker(EventSink& sink, const VolumeSource& source,
                                                     const std::string& dest_dir,
                                                     const std::vector<RecoverRequest>& files,
                                                     const CancelFlag& cancel, std::ostream& diagnostics);

// The same on a device already opened (the worker's part after the open,
// run at the caller's priority): switches the device to salvage mode,
// recognises the file system, and copies with large direct reads.
Expected<uint32_t, std::string> recover_files_from(EventSink& sink, CachedDeviceReader& device,
                                                   const std::string& dest_dir, RecoverRequestSource& files,
                                                   const CancelFlag& cancel, std::ostream& diagnostics);
Expected<uint32_t, std::string> recover_files_from(EventSink& sink, CachedDeviceReader& device,
                                                   const std::string& dest_dir,
                                                   const std::vector<RecoverRequest>& files,
                                                   const CancelFlag& cancel, std::ostream& diagnostics);

}  // namespace kd
