// The app.db steps of browser captures: the notes table they write into (created only where
// the notes store has not made it), the note capture receipts and the capture picture index.
#pragma once

#include "utils/error.h"

namespace nuvra::storage::nuvra_note_capture {

// Adds "nuvra_notes_v1", "0079_browser_capture_records_v1", "0081_image_references_v1" and the
// reference library's later steps.
Status register_browser_capture_migrations();

}  // namespace nuvra::storage::nuvra_note_capture
