// The inference worker's speaker labellers: the speaker worker or the in-process model behind
// the worker's labeller interface, with the live session's threads and speaker assignment.
#pragma once

#include <memory>

#include "diarization/labeler.h"
#include "stt/stt.h"

namespace vl {

// The factory for WorkerServices::make_speaker_labeler: the labeller for a choice, or none after
// printing why it could not be made.
SpeakerLabelerFactory speaker_labeler_factory(diar::WorkerLimits limits = {});

}  // namespace vl
