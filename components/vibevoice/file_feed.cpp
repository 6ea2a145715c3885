/*
 * Carries one file's rate and resampler from packet to packet, so the audio stays continuous
 * across packet borders.
 */
#include "vibevoice/file_feed.h"

#include <vector>

namespace vl {

Result<> feed_vibevoice_packet(VibeVoiceFileFeed& feed, std::span<const float> samples, uint32_t rate) {
    if (feed.first_rate && rate != *feed.first_rate) return fail("The audio sample rate changed inside this file.");
    // A resampler at rate 0 would never advance.
    if (rate == 0) return fail("The audio file reports a sample rate of 0 Hz.");
    feed.first_rate = rate;
    if (!feed.resampler) feed.resampler = make_resampler(rate, vibevoice::sample_rate);

    std::vector<float> resampled;
    resample_linear(*feed.resampler, samples, resampled);
    // The whole resampled packet is checked before any of it is fed, so a bad sample near its end
    // leaves the session without its beginning too.
    if (auto r = check_vibevoice_audio(feed.session, resampled); !r) return r;
    return feed_vibevoice_samples(feed.session, resampled, feed.on_segment);
}

}  // namespace vl
