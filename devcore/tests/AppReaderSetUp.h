// A reader's state set up by hand, for a case that places the application's page (and its
// side's end) where no step of a job has brought it.
#pragma once

#include "devcore/job/AppReader.h"

struct AppReaderSetUp {
  static AppReadState& State(AppReader& reader) { return reader.state_; }
};
