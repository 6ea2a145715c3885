/*
 * Runs the thread that turns requests into queued speech. The loop in speak_worker drains its
 * channel, lets handle collect sentences in `pending`, and speaks at most one per round, so that
 * other requests get a turn between sentences. Each sentence needs an engine, a style and an open
 * output from ready_voice; its samples then join the playback queue and it moves to `in_flight`
 * until playback has passed it. The worker state stays on this thread without a lock, and a
 * changed playback generation reveals a stop made elsewhere during slow work. The last part splits
 * long texts for the higher-quality voice and joins the audio of the chunks.
 */
#include "speak/speak_worker.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "common/diag.h"
#include "common/text.h"
#include "core/events.h"
#include "speak/dump.h"
#include "speak/hq_synth.h"
#include "speak/voices.h"

namespace vl {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// At most this many sentences wait when one is taken; older ones are dropped.
constexpr size_t backlog_limit = 3;

constexpr std::string_view backlog_notice =
    "Spoken translation fell behind and skipped a few sentences to catch up. The text is still in the transcript.";

// The longest sentence spoken: about half a minute of speech, a few seconds of synthesis. The rest
// of a longer one is dropped, so that one sentence cannot hold the worker and fill the output for
// many minutes.
constexpr size_t sentence_char_limit = 500;

constexpr std::string_view long_sentence_notice =
    "A sentence was too long to be spoken whole, so only its beginning was spoken. The text is still in the "
    "transcript.";

// Counts code points, not bytes, so the limits mean the same in every script: "é" counts as one
// although it takes two bytes in UTF-8.
size_t count_chars(std::string_view text) {
    size_t n = 0;
    for (size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
    return n;
}

uint64_t elapsed_ms(Clock::time_point since, Clock::time_point now = Clock::now()) {
    // A negative difference would turn into a huge number in the unsigned result.
    if (now <= since) return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

struct SpeakWorkerState {
    SpeakWorkerState(EventTarget& events, std::shared_ptr<SpeakPlayback> playback,
                     std::shared_ptr<std::atomic<bool>> ready, SpeakServices services)
        : events(events), services(std::move(services)), out(std::move(playback), *this->services.backend),
          ready(std::move(ready)) {}

    EventTarget& events;
    // Declared before `out`, whose constructor takes the backend from this member; the
    // constructor's parameter of the same name has been moved from by then.
    SpeakServices services;
    VoiceEngineSlot engine_slot;
    SpeakOutputState out;  // the output, its playback and the sentences in flight
    std::deque<SpeakRequest::Speak> pending;
    bool notice_shown = false;
    // A flag rather than an immediate exit, so that the round first drains the channel and the
    // loop then ends in one place.
    bool unload_requested = false;
    std::shared_ptr<std::atomic<bool>> ready;

    void status(const char* state, std::optional<std::string> message = std::nullopt) {
        (void)emit_speak_status(events, StatusPayload{state, std::move(message)});
    }
    void progress(uint64_t id, const char* state) { (void)emit_speak_progress(events, {id, state}); }
};

// The engine for `lang` with its style, ready to speak: loaded, style read, output open.
struct ReadyVoice {
    VoiceEngine* engine = nullptr;
    std::string style;
};

// A stop after `generation` ends a wait for the sound server.
Result<ReadyVoice> ready_voice(SpeakWorkerState& state, std::string_view lang, const SpeakOptions& options,
                               bool read_hq_style, uint64_t generation) {
    auto engine = load_voice_engine(state.events, state.engine_slot, lang);
    if (!engine) return fail(engine.error());
    auto style = pick_voice_style(voice_kind(**engine), voice_pack_folder(**engine), options.voice);
    if (!style) return fail(style.error());
    // Prepare reads the style here so that an unreadable one is reported before the first
    // sentence. Speaking leaves it out, since synthesize_hq_sentence reads the style itself.
    if (read_hq_style) {
        if (auto* hq = std::get_if<HqEngine>(*engine)) {
            if (auto read = hq_chunk_voice(*hq, lang, *style).read_style(); !read) return fail(read.error());
        }
    }
    // Opened last, so that a missing engine or style fails before the sound server is involved.
    if (auto opened = ensure_speak_output(state.out, options, state.events, generation); !opened)
        return fail(opened.error());
    return ReadyVoice{*engine, std::move(*style)};
}

void prepare(SpeakWorkerState& state, const SpeakRequest::Prepare& request) {
    // Taken before the slow steps, so that a stop during them shows as a different number. It
    // matters only on failure: a voice that did get ready is reported as ready even after a stop.
    const uint64_t generation = state.out.playback->generation.load();
    auto voice = ready_voice(state, request.lang, request.options, true, generation);
    // Given up for a stop, which answers for itself.
    if (!voice && state.out.playback->generation.load() != generation) return;
    if (!voice) return state.status("error", voice.error());
    state.status("ready");
    state.ready->store(true);
}

// Settles the sentences the worker knows of: those not yet synthesized are "skipped", those
// already queued are "done", heard or not. The samples are not touched here, because stop_speaking
// empties the queue before it sends Stop. Clearing notice_shown lets a later backlog be announced
// again.
void stop(SpeakWorkerState& state) {
    for (const auto& sentence : state.pending) state.progress(sentence.id, "skipped");
    state.pending.clear();
    for (const auto& sentence : state.out.in_flight) state.progress(sentence.id, "done");
    state.out.in_flight.clear();
    state.status("ready");
    state.notice_shown = false;
}

void handle(SpeakWorkerState& state, SpeakRequest request) {
    std::visit(
        [&state](auto& r) {
            using R = std::decay_t<decltype(r)>;
            // Sentences only line up, while Prepare and Stop take effect at once. If Speak 7, Stop
            // and Speak 8 arrive in one round, 7 is skipped and 8 is still spoken.
            if constexpr (std::is_same_v<R, SpeakRequest::Speak>) state.pending.push_back(std::move(r));
            else if constexpr (std::is_same_v<R, SpeakRequest::Prepare>) prepare(state, r);
            else if constexpr (std::is_same_v<R, SpeakRequest::Stop>) stop(state);
            else state.unload_requested = true;
        },
        request.kind);
}

// Sentences queued for playback that it has not reached yet wait as much as those not yet
// synthesised: with a voice faster than real time, the wait is in the playback queue.
void trim_backlog(SpeakWorkerState& state) {
    const uint64_t played = state.out.playback->played.load();
    // A sentence is unheard while `played` is below its start; one whose start equals `played` is
    // next in line and no longer counts.
    const auto unheard = size_t(std::count_if(state.out.in_flight.begin(), state.out.in_flight.end(),
                                              [played](const PlayingSentence& s) { return played < s.start; }));
    const size_t waiting = state.pending.size() + unheard;
    if (waiting <= backlog_limit || state.pending.empty()) return;
    // Only pending sentences can be dropped, as queued samples are not taken back. With 1 unheard
    // and 4 pending, 5 wait and the 2 oldest pending go; with 5 unheard and 1 pending, the excess
    // is 3 but only that 1 can go.
    const size_t removed = std::min(state.pending.size(), waiting - backlog_limit);
    for (size_t i = 0; i < removed; ++i) {
        state.progress(state.pending.front().id, "skipped");
        state.pending.pop_front();
    }
    log_speak_timing(fmt::format("[speak] backlog: skipped {} sentence(s)", removed));
    if (!state.notice_shown) speak_notice(state.events, backlog_notice);
    state.notice_shown = true;
}

// The beginning of `text` that has at most `max_chars` characters, cut after its last white space
// when that keeps at least half of it, else at the limit.
std::string_view cut_sentence(std::string_view text, size_t max_chars) {
    // `pos` and `last_space` are byte offsets for cutting, `chars` and `space_chars` the matching
    // character counts for comparing with the limit.
    size_t pos = 0, chars = 0, last_space = 0, space_chars = 0;
    while (pos < text.size() && chars < max_chars) {
        const size_t at = pos;
        if (is_white_space(next_code_point(text, pos))) last_space = at, space_chars = chars;
        ++chars;
    }
    if (pos >= text.size()) return text;
    // With a limit of 10, "hello there friend" has its last space after 5 characters, which is
    // half, and becomes "hello"; "hi wonderful day" has it after 2 and is cut at the limit to "hi
    // wonderf". Text without white space is cut at the limit too. The result is a view into
    // `text`.
    return trim_white_space(text.substr(0, space_chars >= max_chars / 2 ? last_space : pos));
}

// The two durations come from the steady clock; first_audio_unix is wall-clock time, so that it
// can be compared with the sentence's committed_ms.
struct SentenceTiming {
    uint64_t wait_ms = 0;
    uint64_t synth_ms = 0;
    uint64_t first_audio_unix = 0;
};

void log_sentence(const SpeakRequest::Speak& s, const VoiceEngine& engine, std::string_view style,
                  const SynthesizedAudio& audio, const SentenceTiming& t) {
    const double audio_s = double(audio.samples.size()) / double(audio.rate ? audio.rate : 1);
    // Synthesis time divided by audio length, so below 1 is faster than real time: 500 ms for 2 s
    // of audio gives 0.25. The floor of 0.04 s keeps empty or tiny audio from dividing by almost
    // nothing.
    const double rtf = (double(t.synth_ms) / 1000.0) / std::max(audio_s, 0.04);
    std::string lag = "?";
    // Without a commit time the lag stays "?". A commit time later than the first audio gives 0,
    // because the unsigned subtraction would wrap.
    if (s.committed_ms)
        lag = fmt::format("{}ms", t.first_audio_unix > *s.committed_ms ? t.first_audio_unix - *s.committed_ms : 0);
    log_speak_timing(fmt::format(
        "[speak] #{} engine={} lang={} voice={} chars={} wait={}ms synth={}ms audio={:.2f}s rtf={:.2f} "
        "translate={}ms lag_from_sentence_end={} committed_unix={} first_audio_unix={}",
        s.id, voice_kind_name(voice_kind(engine)), s.lang, style, count_chars(s.text), t.wait_ms, t.synth_ms, audio_s,
        rtf, timing_value(s.translate_ms), lag, s.committed_ms.value_or(0), t.first_audio_unix));

    if (auto dir = speak_dump_dir()) {
        auto written = write_wav_dump(*dir / fmt::format("say-{}.wav", s.id), audio.samples, audio.rate);
        if (!written) diagf("speak", "wav dump failed: {}", written.error());
    }
}

// Takes one sentence from text to queued samples. Each way out accounts for it: either it is
// reported "skipped", or it joins in_flight and update_speak_progress reports the rest. Failures
// also set the "error" status, while a stop is left to report its own.
void speak_next_sentence(SpeakWorkerState& state, SpeakRequest::Speak s) {
    SpeakPlayback& playback = *state.out.playback;
    // The sentence belongs to this generation; the same number is compared after each slow step
    // and handed on to the append.
    const uint64_t generation = playback.generation.load();
    SentenceTiming timing;
    timing.wait_ms = elapsed_ms(s.enqueued);
    auto give_up = [&](const std::string& error) {
        state.progress(s.id, "skipped");
        state.status("error", error);
    };

    // cut_sentence returns a text within the limit unchanged, so a smaller size means that
    // something was cut.
    if (const std::string_view kept = cut_sentence(s.text, sentence_char_limit); kept.size() < s.text.size()) {
        log_speak_timing(fmt::format("[speak] #{} cut from {} to {} characters", s.id, count_chars(s.text),
                                     count_chars(kept)));
        speak_notice(state.events, long_sentence_notice);
        // `kept` points into s.text, so the copy has to be complete before s.text is replaced.
        s.text = std::string(kept);
    }

    auto voice = ready_voice(state, s.lang, s.options, false, generation);
    if (!voice && playback.generation.load() != generation) return state.progress(s.id, "skipped");
    if (!voice) return give_up(voice.error());
    state.status("speaking");
    const auto started = Clock::now();
    auto audio = state.services.synthesize(*voice->engine, s.lang, voice->style, s.text);
    if (!audio) return give_up(audio.error());
    timing.synth_ms = elapsed_ms(started);

    // A stop while the sentence was synthesized: it is not played.
    if (playback.generation.load() != generation) return state.progress(s.id, "skipped");

    // Checked again where the samples join the queue: a stop after the check above must not be
    // followed by this sentence.
    auto queued = queue_for_playback(state.out, audio->samples, audio->rate, generation);
    if (!queued) return give_up(queued.error());
    if (queued->stopped) return state.progress(s.id, "skipped");
    timing.first_audio_unix = queued->first_audio_unix;
    // Added only now because the range is known once the samples are queued. Sentences are
    // appended in order, which keeps in_flight in playback order.
    state.out.in_flight.push_back({s.id, queued->range.start, queued->range.end, false});
    update_speak_progress(state.out, state.events);
    log_sentence(s, *voice->engine, voice->style, *audio, timing);

    state.ready->store(true);
    // While more sentences wait, the status stays at "speaking" instead of switching back and
    // forth between them.
    if (state.pending.empty()) state.status("ready");
}

}  // namespace

Result<SynthesizedAudio> synthesize_sentence(VoiceEngine& engine, std::string_view lang, std::string_view style,
                                             std::string_view text) {
    if (auto* hq = std::get_if<HqEngine>(&engine))
        return synthesize_hq_sentence(hq_chunk_voice(*hq, lang, style), lang, text);
    return synthesize_basic(voice_pack_folder(engine), lang, style, text);
}

// Ends on Unload or when the channel closes. Everything that takes long happens inside a round, so
// requests that arrive meanwhile are seen at the start of the next one.
void speak_worker(EventTarget& events, std::shared_ptr<SpeakPlayback> playback,
                  std::shared_ptr<std::atomic<bool>> ready, Receiver<SpeakRequest> requests,
                  SpeakServices services) {
    SpeakWorkerState state(events, std::move(playback), std::move(ready), std::move(services));
    for (;;) {
        // Look only while sentences wait; sleep long while nothing is queued or playing;
        // otherwise wake every 50 ms to report playback progress.
        std::expected<SpeakRequest, RecvError> first = std::unexpected(RecvError::empty);
        if (!state.pending.empty()) first = requests.try_recv();
        else if (state.out.in_flight.empty()) first = requests.recv_for(3600s);
        else first = requests.recv_for(50ms);
        state.unload_requested = false;
        // A closed channel ends the loop even when sentences are still pending; a timeout or an
        // empty channel just goes on to the progress report.
        if (first) handle(state, std::move(*first));
        else if (first.error() == RecvError::closed) break;
        while (auto more = requests.try_recv()) handle(state, std::move(*more));
        if (state.unload_requested) break;

        // Goes before the trimming: it removes finished sentences from in_flight, and all of them
        // when the output was lost, so that they do not count as backlog and push out pending
        // ones.
        update_speak_progress(state.out, state.events);
        trim_backlog(state);
        if (state.pending.empty()) continue;
        SpeakRequest::Speak sentence = std::move(state.pending.front());
        state.pending.pop_front();
        speak_next_sentence(state, std::move(sentence));
    }
    state.out.output.reset();
    state.engine_slot.reset();
    // Cleared before the status goes out, so that whoever reacts to "unloaded" no longer finds the
    // worker marked as ready.
    state.ready->store(false);
    state.status("unloaded");
}

// ---- the higher-quality voice ---------------------------------------------------------------------

HqChunkVoice hq_chunk_voice(HqEngine& engine, std::string_view lang, std::string_view style) {
    // The closures refer to the engine and must not outlive it; language and style are copied, so
    // the caller's views may end earlier.
    HqChunkVoice voice;
    voice.sample_rate = engine.sample_rate;
    voice.read_style = [&engine, style = std::string(style)] { return read_voice_style(engine, style); };
    voice.synthesize = [&engine, lang = std::string(lang), style = std::string(style)](std::string_view chunk) {
        return synthesize_hq(engine, chunk, lang, style);
    };
    return voice;
}

namespace {

bool ends_piece(char32_t c) {
    switch (c) {
    // Marks after which a long text may be divided. The full-width and ideographic ones matter for
    // Japanese, which is written mostly without spaces.
    case U'!': case U',': case U'.': case U';': case U'?':
    case U'\uFF01': case U'\uFF0C': case U'\uFF1F': case U'\u3001': case U'\u3002':
        return true;
    default:
        return false;
    }
}

void flush_chunk(std::string& current, std::vector<std::string>& chunks) {
    // Blank text yields no chunk, so callers may flush without checking whether anything has been
    // collected.
    if (!trim_white_space(current).empty()) chunks.push_back(current);
    current.clear();
}

void append_word(std::string& current, std::string_view word) {
    if (!current.empty()) current += ' ';
    current += word;
}

// The white-space-separated words of a text.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0, pos = 0;
    while (pos < text.size()) {
        const size_t at = pos;
        if (is_white_space(next_code_point(text, pos))) {
            // Runs of white space give no empty words: for "a  b", the second space finds `at`
            // equal to `start` and adds nothing. The words are views into `text`.
            if (at > start) words.push_back(text.substr(start, at - start));
            start = pos;
        }
    }
    if (pos > start) words.push_back(text.substr(start, pos - start));
    return words;
}

void add_text_piece(size_t max_chars, std::string& piece, std::string& current, std::vector<std::string>& chunks) {
    // A copy, because `piece` is cleared on the next line and a view into it would be lost.
    const std::string p(trim_white_space(piece));
    piece.clear();
    if (p.empty()) return;
    const size_t p_chars = count_chars(p);
    // The 1 stands for the joining space. With a limit of 300 and 200 characters collected, a
    // piece of 99 still fits exactly, while one of 100 starts a new chunk.
    if (count_chars(current) + p_chars + 1 > max_chars) flush_chunk(current, chunks);
    if (p_chars <= max_chars) return append_word(current, p);
    // A piece longer than the limit is spread over chunks word by word. A single word above the
    // limit is not divided, so its chunk exceeds the limit. The last words stay in `current`,
    // where the next piece can join them.
    for (std::string_view word : words_of(p)) {
        if (count_chars(current) + count_chars(word) + 1 > max_chars) flush_chunk(current, chunks);
        append_word(current, word);
    }
}

}  // namespace

// Gathers pieces, each ending with its punctuation mark, into chunks as full as the limit allows.
// With a limit of 10, "One. Two, three." gives "One. Two," with 9 characters and then "three.",
// which would have made 16.
std::vector<std::string> split_hq_text(std::string_view text, size_t max_chars) {
    std::string piece, current;
    std::vector<std::string> chunks;
    for (size_t pos = 0; pos < text.size();) {
        const size_t at = pos;
        const char32_t c = next_code_point(text, pos);
        piece.append(text.substr(at, pos - at));
        if (ends_piece(c)) add_text_piece(max_chars, piece, current, chunks);
    }
    // The text after the last mark has no mark to trigger this call in the loop.
    add_text_piece(max_chars, piece, current, chunks);
    flush_chunk(current, chunks);
    return chunks;
}

Result<SynthesizedAudio> synthesize_hq_sentence(const HqChunkVoice& voice, std::string_view lang,
                                                std::string_view text) {
    if (!hq_voice_language(lang))
        return fail(fmt::format("the higher quality voice does not cover the language code {}", lang));
    if (auto read = voice.read_style(); !read) return fail(read.error());
    const size_t max_chars = lang == "ko" || lang == "ja" ? 120 : 300;
    const std::string_view trimmed = trim_white_space(text);
    std::vector<std::string> chunks;
    if (count_chars(trimmed) > max_chars) chunks = split_hq_text(trimmed, max_chars);
    // Text within the limit is passed on whole, without the respacing that splitting brings. A
    // blank text becomes one blank chunk, which the loop skips, so the result is empty audio and
    // not an error.
    if (chunks.empty()) chunks = {std::string(trimmed)};

    SynthesizedAudio audio;
    audio.rate = voice.sample_rate;
    // The pause between chunks is 0.3 s of silence: 7200 samples at a rate of 24000.
    const auto gap = size_t(float(voice.sample_rate) * 0.3f);
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (trim_white_space(chunks[i]).empty()) continue;
        auto samples = voice.synthesize(chunks[i]);
        // One failed chunk fails the whole sentence, and the audio made so far is dropped.
        if (!samples) return fail(samples.error());
        // Placed before every chunk but the first, so the sentence neither starts nor ends with
        // added silence.
        if (i > 0) audio.samples.insert(audio.samples.end(), gap, 0.0f);
        audio.samples.insert(audio.samples.end(), samples->begin(), samples->end());
    }
    return audio;
}

}  // namespace vl
