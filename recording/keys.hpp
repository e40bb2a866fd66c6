// The names in NAME.sigmf-meta: SigMF's core keys that a recording uses and
// those of its extension namespace "wavepath", for the writer and the reader
// alike. Plain constants with no dependency, so that any program (the board's
// too) can name a key without linking anything.
#pragma once

namespace recording::key {

// the three parts of the document
inline constexpr char global[] = "global";
inline constexpr char captures[] = "captures";
inline constexpr char annotations[] = "annotations";

// global
inline constexpr char datatype[] = "core:datatype";
inline constexpr char version[] = "core:version";
inline constexpr char num_channels[] = "core:num_channels";
inline constexpr char dataset[] = "core:dataset";
inline constexpr char recorder[] = "core:recorder";
inline constexpr char sample_rate[] = "core:sample_rate";
inline constexpr char trailing_bytes[] = "core:trailing_bytes";
inline constexpr char extensions[] = "core:extensions";
inline constexpr char stream[] = "wavepath:stream";
inline constexpr char complete[] = "wavepath:complete";
inline constexpr char decimation[] = "wavepath:decimation";
inline constexpr char board_clock[] = "wavepath:board_clock";
inline constexpr char ring_length[] = "wavepath:ring_length";
inline constexpr char send_min_len[] = "wavepath:send_min_len";
inline constexpr char streamer[] = "wavepath:streamer";
inline constexpr char final_stats[] = "wavepath:final"; // the end statistics, named as the wire table names them
inline constexpr char refused[] = "wavepath:refused";
inline constexpr char stopped[] = "wavepath:stopped";
inline constexpr char unannotated[] = "wavepath:unannotated";
// While the stream runs: the samples of the stream file that the sidecar
// describes (those synced before it was written); absent once complete.
inline constexpr char described_samples[] = "wavepath:described_samples";

// inside wavepath:refused
inline constexpr char refused_reason[] = "reason";
inline constexpr char refused_stream_byte[] = "stream_byte";

// inside wavepath:unannotated: the losses past the sidecar's bound, counted only
inline constexpr char from_sample[] = "from_sample";
inline constexpr char events_count[] = "events";
inline constexpr char lost_count[] = "lost";
inline constexpr char exact_count[] = "exact";
inline constexpr char decimation_changes[] = "decimation_changes";

// inside an entry of core:extensions
inline constexpr char extension_name[] = "name";
inline constexpr char extension_version[] = "version";
inline constexpr char extension_optional[] = "optional";

// a capture segment
inline constexpr char sample_start[] = "core:sample_start";
inline constexpr char global_index[] = "core:global_index";
inline constexpr char datetime[] = "core:datetime";
inline constexpr char segment_rate[] = "wavepath:sample_rate";
// seconds from the stream's first sample (stream index 0) to the segment's
// first, and what measured them
inline constexpr char segment_time[] = "wavepath:time";
inline constexpr char time_source[] = "wavepath:time_source";

// an annotation (sample_start too)
inline constexpr char sample_count[] = "core:sample_count";
inline constexpr char label[] = "core:label";
inline constexpr char comment[] = "core:comment";
inline constexpr char lost[] = "wavepath:lost";
inline constexpr char exact[] = "wavepath:exact";
inline constexpr char cause[] = "wavepath:cause";
inline constexpr char events[] = "wavepath:events";
inline constexpr char causes[] = "wavepath:causes";

// the description of a file of capture records: its global (the datatype,
// version, channels, rate, dataset, recorder, trailing bytes, extensions and
// ring_length as a stream's) ...
inline constexpr char records[] = "wavepath:records";
inline constexpr char numdat[] = "wavepath:NumDat";
inline constexpr char dec[] = "wavepath:Dec";
inline constexpr char trg_delay[] = "wavepath:TrgDelay";
inline constexpr char trg_src[] = "wavepath:TrgSrc";
inline constexpr char trigger_index[] = "wavepath:trigger_index";
inline constexpr char post_trigger_samples[] = "wavepath:post_trigger_samples";
inline constexpr char first_sample_time[] = "wavepath:first_sample_time";
inline constexpr char record_count[] = "wavepath:record_count";
// ... and each record's segment (sample_start, datetime and board_clock too)
inline constexpr char header_bytes[] = "core:header_bytes";
inline constexpr char written_from[] = "wavepath:written_from";

} // namespace recording::key

namespace recording::value {

// A stream file's words: two channels of int16 little-endian.
inline constexpr char datatype[] = "ri16_le";
inline constexpr int num_channels = 2;
inline constexpr char sigmf_version[] = "1.2.5";
inline constexpr char extension[] = "wavepath";
inline constexpr char extension_version[] = "1.0.0";
inline constexpr char loss_label[] = "loss";
inline constexpr char raw[] = "raw";
inline constexpr char framed[] = "framed";
// wavepath:time_source: the stream's sample count and rate, or the board's
// monotonic clock (after a loss whose size is only a lower bound)
inline constexpr char time_samples[] = "samples";
inline constexpr char time_board_clock[] = "board clock";
// wavepath:records of a capture description
inline constexpr char capture_records[] = "capture";

} // namespace recording::value
