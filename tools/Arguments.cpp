/*
 * Turns argv into an Arguments value in one pass: each word is either an option, matched through
 * takeOption and the parse helpers below, or an operand collected in order. Every malformed value
 * throws a usageError with exit code 2. Operands are only collected during the loop, so options
 * may come before, between or after them. After the loop, the first operand picks the command and
 * the rest must match its operand count. Options given to a command they do not belong to are then
 * rejected. usageText holds the help text for Command::Help.
 */
#include "Arguments.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "extension/PlayerBlocks.h"

namespace qthost {

namespace {

// Every command-line mistake gets exit code 2 and a pointer to --help; only an unknown command
// word, further down, exits with 1 instead.
HostError usageError(const std::string& message) {
    return HostError(message + " (try 'quarrytone --help')", 2);
}

// Splits at the first '=' and then at the first '.' of the key. "Filter.cutoff=1000" gives
// nodeType "Filter", name "cutoff" and value "1000", while "gain=a=b" gives name "gain" and value
// "a=b". An empty value such as "gain=" is accepted.
Setting parseSetting(const std::string& text) {
    const auto equals = text.find('=');
    // equals == 0 rejects "=5", a setting with no name; ".x=1" and "Filter.=1" are rejected
    // further down for an empty type or name.
    if (equals == std::string::npos || equals == 0)
        throw usageError("--set expects [TYPE.]name=value, got '" + text + "'");
    Setting setting;
    setting.text = text;
    setting.value = text.substr(equals + 1);
    const std::string key = text.substr(0, equals);
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
        setting.name = key;
    } else {
        setting.nodeType = key.substr(0, dot);
        setting.name = key.substr(dot + 1);
        if (setting.nodeType.empty() || setting.name.empty())
            throw usageError("--set expects [TYPE.]name=value, got '" + text + "'");
    }
    return setting;
}

// A whole number from 1 to `most` for `option` ("--block expects a frame count ...").
std::uint32_t parseCount(const std::string& option, const char* what, std::uint32_t most, const std::string& text) {
    // Parsed as unsigned 64-bit, so a count above most, such as 5000000 for --block, reaches the
    // range check and its message. from_chars takes no sign for an unsigned type, so "-5" and "+5"
    // fail through ec.
    std::uint64_t count = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, count);
    // ptr != end rejects trailing text such as "512k", and count == 0 is why every count starts at
    // 1; a number too large even for 64 bits sets ec.
    if (text.empty() || ec != std::errc() || ptr != end || count == 0 || count > most)
        throw usageError(option + " expects " + what + " from 1 to " + std::to_string(most) + ", got '" + text + "'");
    return static_cast<std::uint32_t>(count);
}

// A whole decimal number in [low, high] (a leading minus allowed when low < 0).
std::int32_t parseInt32(const std::string& option, const std::string& text, std::int64_t low, std::int64_t high,
                        const char* what) {
    // Read into 64 bits and compared with low and high before narrowing, so the cast keeps the
    // value. For --seek the range is INT32_MIN to INT32_MAX - 1, so "-44100" passes and
    // "2147483647" does not.
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        throw usageError(option + " expects " + what + ", got '" + text + "'");
    return static_cast<std::int32_t>(value);
}

// A finite number up to `most` for `option`: above 0, or from 0 when
// `zeroAllowed`.
double parseNumberUpTo(const std::string& option, const char* what, double most, const std::string& text,
                       bool zeroAllowed = false) {
    // The tests are written as !(value >= 0) and !(value <= most) so that NaN, which from_chars
    // reads from "nan", fails them; "inf" fails the upper bound. With zeroAllowed, --pace 0
    // passes, while --seconds 0 is rejected. The message prints most as a whole number, 31622400
    // for --seconds.
    double value = -1.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    const bool low = zeroAllowed ? !(value >= 0.0) : !(value > 0.0);
    if (text.empty() || ec != std::errc() || ptr != end || low || !(value <= most))
        throw usageError(option + " expects " + what + (zeroAllowed ? " from 0 to " : " above 0, up to ") +
                         std::to_string(static_cast<long long>(most)) + ", got '" + text + "'");
    return value;
}

// Splits a comma list of node types in order: "Filter,Echo" gives {"Filter", "Echo"}, and
// duplicates stay, so "Filter,Filter" names two nodes. An empty piece throws, as in
// "Filter,,Echo", a leading or trailing comma, or empty text.
std::vector<std::string> parseChain(const std::string& text) {
    std::vector<std::string> chain;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        std::string type = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (type.empty()) throw usageError("empty node type in the chain '" + text + "'");
        chain.push_back(std::move(type));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return chain;
}

// A finite decimal number for an analyze option.
float parseNumber(const std::string& option, const std::string& text) {
    // Unlike parseNumberUpTo, any finite value passes, including negative ones. isfinite removes
    // the "inf" and "nan" that from_chars accepts.
    float value = 0.0f;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value))
        throw usageError(option + " expects a number, got '" + text + "'");
    return value;
}

// "--name=value" or "--name value": returns the value and advances i past it.
bool takeOption(const char* name, int argc, const char* const* argv, int& i, std::string& value) {
    // Matches only the exact option word or the word followed by '='. "--blocks" matches neither,
    // so it falls through to the unknown-option error.
    const std::string arg = argv[i];
    const std::string option = std::string("--") + name;
    if (arg == option) {
        if (i + 1 >= argc) throw usageError(option + " needs a value");
        // The next word is taken whatever it looks like, so "--seek -100" gives -100, and
        // "--extension --block" takes "--block" as the path.
        value = argv[++i];
        return true;
    }
    if (arg.rfind(option + "=", 0) == 0) {
        // With '=' the value can be empty: "--aux=" gives "", which the --extension and --aux
        // branches reject themselves.
        value = arg.substr(option.size() + 1);
        return true;
    }
    return false;
}

// The numeric options of analyze: "--name N" or "--name=N" into its field.
// Returns the option's name when argv[i] was one of them.
const char* takeAnalyzeNumber(int argc, const char* const* argv, int& i, AnalyzeSettings& settings) {
    // Each row pairs an option name with a pointer to the float member it sets, so one loop parses
    // all five options, and a new row adds an option.
    static const struct {
        const char* name;
        float AnalyzeSettings::*field;
    } numbers[] = {{"min-bpm", &AnalyzeSettings::minimumBpm},
                   {"max-bpm", &AnalyzeSettings::maximumBpm},
                   {"known-bpm", &AnalyzeSettings::knownBpm},
                   {"bpm-hint", &AnalyzeSettings::bpmHint},
                   {"first-beat-hint-ms", &AnalyzeSettings::firstBeatHintMs}};
    std::string value;
    // Rows that do not match leave i and argv alone; only the first matching row consumes words
    // and stores its number.
    for (const auto& number : numbers) {
        if (!takeOption(number.name, argc, argv, i, value)) continue;
        settings.*number.field = parseNumber(std::string("--") + number.name, value);
        // The name is returned so the caller can remember the first analyze option for its
        // "belongs to analyze" message.
        return number.name;
    }
    return nullptr;
}

}  // namespace

// Options are tested in the order of this chain, and the first match wins. The Given flags record
// which command each option belongs to, because a field left at its default cannot show whether
// its option was written.
Arguments parseArguments(int argc, const char* const* argv) {
    Arguments args;
    std::vector<std::string> operands;
    bool blockGiven = false;
    bool decodeOptionGiven = false;
    std::string analyzeOption;  // the first analyze option given, for messages
    bool playOptionGiven = false;
    // After "--" every word is an operand, even one starting with '-', such as a file named
    // "-x.wav".
    bool optionsEnded = false;
    std::string value;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" and any word not starting with '-' count as operands.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            // -h or --help anywhere ends parsing at once, so words after it are never read and
            // their mistakes are not reported.
            args.command = Command::Help;
            return args;
        } else if (takeOption("extension", argc, argv, i, value)) {
            if (value.empty()) throw usageError("--extension needs a path");
            args.extensionPath = value;
        } else if (takeOption("block", argc, argv, i, value)) {
            args.blockFrames = parseCount("--block", "a frame count", kMaxBlockFrames, value);
            blockGiven = true;
        } else if (takeOption("seconds", argc, argv, i, value)) {
            args.seconds = parseNumberUpTo("--seconds", "a number of seconds", 86400.0 * 366, value);
            playOptionGiven = true;
        } else if (takeOption("rate", argc, argv, i, value)) {
            args.sampleRate = parseCount("--rate", "a sample rate in Hz", kMaxSampleRate, value);
            playOptionGiven = true;
        } else if (takeOption("pace", argc, argv, i, value)) {
            args.pace = parseNumberUpTo("--pace", "a factor (0: as fast as the player is ready)", 1000.0, value, true);
            playOptionGiven = true;
        } else if (takeOption("channels", argc, argv, i, value)) {
            args.channels = parseCount("--channels", "a channel count", kMaxChannels, value);
        } else if (takeOption("aux", argc, argv, i, value)) {
            if (value.empty()) throw usageError("--aux needs a path");
            args.auxPath = value;
        } else if (takeOption("seek", argc, argv, i, value)) {
            // seekGiven records that --seek was written even when its value is 0, the same as the
            // default seekFrame.
            args.seekFrame = parseInt32("--seek", value, INT32_MIN, INT32_MAX - 1, "a frame (negative: silence first)");
            args.seekGiven = decodeOptionGiven = true;
        } else if (takeOption("chunk", argc, argv, i, value)) {
            // The temporary message string lives until parseInt32 returns, which covers every use
            // of its text there.
            args.chunkFrames = parseInt32("--chunk", value, 1, kMaxChunkFrames,
                                          ("a frame count from 1 to " + std::to_string(kMaxChunkFrames)).c_str());
            decodeOptionGiven = true;
        } else if (takeOption("stem", argc, argv, i, value)) {
            args.stemIndex = parseInt32("--stem", value, 0, INT32_MAX,
                                        "a track index (0 the mix, 1 to 4 the stems of a four-stem file)");
            decodeOptionGiven = true;
        } else if (arg == "--sound" || arg.rfind("--sound=", 0) == 0) {
            // The threshold only as --sound=DB, so that the option never takes an operand.
            if (arg.size() > 7) args.soundThresholdDb = parseInt32("--sound", arg.substr(8), -1000, 1000, "a level in dB");
            args.soundSearch = decodeOptionGiven = true;
        } else if (arg == "--json") {
            // --json takes no value, so it is matched as a whole word rather than through
            // takeOption.
            args.analyze.json = true;
            // Only the first analyze option is kept; it names the option in the message when the
            // command is not analyze.
            if (analyzeOption.empty()) analyzeOption = arg;
        } else if (const char* option = takeAnalyzeNumber(argc, argv, i, args.analyze)) {
            if (analyzeOption.empty()) analyzeOption = std::string("--") + option;
        } else if (takeOption("set", argc, argv, i, value)) {
            // The continuation below stops at the first word that starts with '-' or has no '='. A
            // following word such as "out=1.wav" therefore counts as another setting, not as an
            // operand.
            args.settings.push_back(parseSetting(value));
            // "--set a=1 b=2": later words with an '=' that are not options belong to it.
            while (i + 1 < argc && argv[i + 1][0] != '-' && std::strchr(argv[i + 1], '=') != nullptr)
                args.settings.push_back(parseSetting(argv[++i]));
        } else {
            // Reached by any word of two or more characters starting with '-' that no branch took,
            // such as "-x" or "--block5".
            throw usageError("unknown option '" + arg + "'");
        }
    }

    // With no operand at all, help is shown rather than an error. This returns before the
    // cross-checks, so "quarrytone --json" alone also gives Help.
    if (operands.empty()) {
        args.command = Command::Help;
        return args;
    }
    const std::string command = operands.front();
    // count is the number of operands after the command word.
    const std::size_t count = operands.size() - 1;
    if (command == "help") {
        // help returns before the cross-checks too, so options written with it are accepted and
        // ignored.
        args.command = Command::Help;
        return args;
    } else if (command == "nodes") {
        args.command = Command::Nodes;
        if (count != 0) throw usageError("nodes takes no operands");
    } else if (command == "info") {
        args.command = Command::Info;
        if (count != 1) throw usageError("info needs one node type");
        args.infoType = operands[1];
    } else if (command == "render") {
        args.command = Command::Render;
        // The chain is parsed only after the operand count is known to be three.
        if (count != 3) throw usageError("render needs TYPE[,TYPE...] IN OUT");
        args.chain = parseChain(operands[1]);
        args.inputPath = operands[2];
        args.outputPath = operands[3];
    } else if (command == "play") {
        args.command = Command::Play;
        if (count != 2) throw usageError("play needs SOURCE OUT.wav");
        args.inputPath = operands[1];
        args.outputPath = operands[2];
        // The play limits need the final block size and rate, so they are checked here, after
        // every option is read, whatever order --block and --rate came in.
        if (args.blockFrames < kMinPlayBlockFrames)
            throw usageError("--block expects at least " + std::to_string(kMinPlayBlockFrames) +
                             " frames for play, got " + std::to_string(args.blockFrames));
        // The upper bound depends on the bus rate through longestFilledBlock; the message spells
        // the limit out in words.
        const std::uint32_t most = loomwire::extensions::quarrytone::longestFilledBlock(args.sampleRate);
        if (args.blockFrames > most)
            throw usageError("--block " + std::to_string(args.blockFrames) +
                             " is more than the player node can fill: at most " + std::to_string(most) +
                             " frames at " + std::to_string(args.sampleRate) +
                             " Hz (one render step of 16384 frames that fits in the 7/8 s less 1 ms held "
                             "ahead)");
    } else if (command == "decode") {
        args.command = Command::Decode;
        // OUT is optional; when it is absent, outputPath stays empty.
        if (count < 1 || count > 2) throw usageError("decode needs IN [OUT.wav]");
        args.inputPath = operands[1];
        if (count == 2) args.outputPath = operands[2];
    } else if (command == "analyze") {
        args.command = Command::Analyze;
        if (count != 1) throw usageError("analyze needs one FILE");
        args.analyzePath = operands[1];
    } else if (command == "tags") {
        args.command = Command::Tags;
        if (count != 1) throw usageError("tags needs IN");
        args.inputPath = operands[1];
    } else {
        // An unknown command word exits with 1, not the 2 that usageError gives.
        throw HostError("unknown command '" + command + "' (try 'quarrytone --help')", 1);
    }
    // The groups are checked in this order, so a line with several misplaced options reports only
    // the first failing group: decode options, then analyze, then play, then --block, then the
    // render-only ones.
    if (args.command != Command::Decode && decodeOptionGiven)
        throw usageError("--seek, --chunk, --sound and --stem belong to decode");
    if (args.command != Command::Analyze && !analyzeOption.empty())
        throw usageError(analyzeOption + " belongs to analyze");
    if (args.command != Command::Play && playOptionGiven)
        throw usageError("--seconds, --rate and --pace belong to play");
    // blockGiven is tested, not blockFrames, because "--block 512" equals the default and must
    // still be rejected for decode.
    if (args.command != Command::Render && args.command != Command::Play && blockGiven)
        throw usageError("--block belongs to render and play");
    if (args.command != Command::Render) {
        if (!args.settings.empty()) throw usageError("--set belongs to render");
        // channels is nonzero only when --channels was written, since parseCount never returns 0.
        if (args.channels != 0) throw usageError("--channels belongs to render");
        if (!args.auxPath.empty()) throw usageError("--aux belongs to render");
    }
    return args;
}

// The text is returned as is. Its play --block limits describe the checks in the play branch
// above, so a change to one needs the same change to the other.
std::string usageText() {
    return "usage: quarrytone [--extension PATH] COMMAND ...\n"
           "\n"
           "Runs the node types of the Quarrytone extension on audio files.\n"
           "\n"
           "commands:\n"
           "  nodes                        list the node types: type, display name, category, description\n"
           "  info TYPE                    the properties, configuration and actions of a node type\n"
           "  render TYPE[,TYPE...] IN OUT [--set [TYPE.]NAME=VALUE ...] [--block FRAMES] [--aux FILE]\n"
           "         [--channels N]        run IN through the chain of nodes and write OUT\n"
           "  play SOURCE OUT.wav [--seconds N] [--rate HZ] [--block FRAMES] [--pace FACTOR]\n"
           "                               play SOURCE through an AdvancedAudioPlayer node in real\n"
           "                               time and write what it plays to OUT\n"
           "  decode IN [OUT.wav] [--seek FRAME] [--chunk FRAMES] [--sound[=DB]] [--stem K]\n"
           "                               decode IN with the kit's file decoder and write it as\n"
           "                               16-bit stereo WAV; without OUT only its properties\n"
           "  tags IN                      the format, rate, duration and tags of IN (title,\n"
           "                               artist, album, comment, BPM, track, picture size, and\n"
           "                               the stem metadata of a four-stem file)\n"
           "  analyze FILE [--json] [--min-bpm N] [--max-bpm N] [--known-bpm N] [--bpm-hint N]\n"
           "               [--first-beat-hint-ms N]\n"
           "                               the peak and average levels, tempo, first beat and key\n"
           "                               of a local audio file\n"
           "\n"
           "render options:\n"
           "  --set [TYPE.]NAME=VALUE ...  set a property before rendering; a bare NAME applies to\n"
           "                               every node of the chain that has it, TYPE.NAME to that\n"
           "                               node type only (may be repeated)\n"
           "  --block FRAMES               frames per processing block (default 512)\n"
           "  --aux FILE                   the second input of a two-input node (AEC: the\n"
           "                               loudspeaker feed, with IN as the microphone); at the\n"
           "                               rate of IN, padded with silence or cut to its length\n"
           "  --channels N                 run the chain (and write OUT) with N channels: fewer\n"
           "                               than IN has are averages of IN's channels (stereo to\n"
           "                               mono: (L + R) / 2), more repeat them (mono to stereo:\n"
           "                               each sample on both)\n"
           "\n"
           "play options:\n"
           "  --seconds N                  stop after N seconds of written output (default: at\n"
           "                               the end of the track)\n"
           "  --rate HZ                    the bus rate (default 48000); the player resamples\n"
           "                               by linear interpolation (resample first for clean\n"
           "                               rate conversion)\n"
           "  --block FRAMES               frames per block (default 512, at least 64, at most\n"
           "                               16384, and 7/8 s less 1 ms below 18746 Hz)\n"
           "  --pace FACTOR                blocks come FACTOR times faster than real time\n"
           "                               (default 1, like a sound card); 0: each block as soon\n"
           "                               as the player has read what it needs, so the output\n"
           "                               does not depend on the machine's load\n"
           "\n"
           "decode options:\n"
           "  --seek FRAME                 start at this frame (sample-exact; negative: that\n"
           "                               much silence first)\n"
           "  --chunk FRAMES               frames asked per decode call (default 4096)\n"
           "  --sound[=DB]                 also find the first and last audible frame, above\n"
           "                               DB dBFS (default: the decoder's own threshold)\n"
           "  --stem K                     the track of a four-stem MP4 file: 0 the mix, 1 to 4\n"
           "                               the stems (default 0)\n"
           "\n"
           "analyze options:\n"
           "  --json                       one JSON object instead of text\n"
           "  --min-bpm N, --max-bpm N     the tempo range searched (default 60 and 200; limited to\n"
           "                               10..300 and 10..500)\n"
           "  --known-bpm N                take N as the tempo instead of estimating it\n"
           "  --bpm-hint N                 search again around N and take that tempo when it lies\n"
           "                               within 2 BPM of N\n"
           "  --first-beat-hint-ms N       move the first beat to the beat within 26.7 ms of N\n"
           "\n"
           "decode, tags and analyze read WAV, AIFF and AIFC files (16-, 24-, 32-bit integer and\n"
           "32-bit float WAV; 16-, 24-, 32-bit AIFF and PCM AIFC), MP3 (MPEG-1 Layer III at 32,\n"
           "44.1 and 48 kHz), AAC in ADTS and MP4/M4A files; they stop with the decoder's status\n"
           "code and text, e.g. \"1005 Unknown file format.\", for anything else.\n"
           "\n"
           "SOURCE (and IN of decode and tags) may be an http:// or https:// URL: it plays while\n"
           "it downloads into the temporary folder; SSL_CERT_FILE names the trusted roots (the\n"
           "system's by default).\n"
           "\n"
           "play first opens SOURCE with the kit's file decoder, as decode does, and stops with\n"
           "its status code and text when that fails. OUT runs from the first block that holds\n"
           "sound to the end of the track, silences inside included (32-bit float stereo WAV\n"
           "for .wav). The run ends when the player's status says the track ended, or after\n"
           "--seconds. It fails (exit 1, no OUT) when the status says the source failed\n"
           "(\"SOURCE: CODE TEXT\"), when no sound came in the first 10 s of the source or\n"
           "before its end, and when any audio was not ready in time (\"SOURCE: N ms of audio\n"
           "were not ready in time (lower --pace)\"). One line on standard error tells how\n"
           "many ms after \"open\" the first sound came and the frames written.\n"
           "\n"
           "render writes OUT as 32-bit float WAV (.wav or no extension), 32-bit float AIFF-C\n"
           "(.aif, .aiff, .aifc), 24-bit FLAC (.flac), 32-bit float CAF (.caf), W64 (.w64),\n"
           "RF64 (.rf64) or Ogg Vorbis (.ogg, .oga), with the sample rate and channels of IN\n"
           "(N channels with --channels). When a node of the chain refuses IN's channel count\n"
           "(most effects take stereo only), IN is fed to the chain as stereo and OUT is\n"
           "stereo; the summary line says so.\n"
           "\n"
           "options:\n"
           "  --extension PATH             the extension library to load (default: the built\n"
           "                               libquarrytone.so, or $QUARRYTONE_EXTENSION)\n"
           "  -h, --help                   this text\n"
           "\n"
           "examples:\n"
           "  quarrytone nodes\n"
           "  quarrytone info Filter\n"
           "  quarrytone render Filter in.wav out.wav\n"
           "  quarrytone render Filter,Filter in.flac out.flac --block 1024\n"
           "  quarrytone render AEC mic.wav out.wav --aux speaker.wav\n"
           "  quarrytone render Echo stereo.wav mono.wav --channels 1\n"
           "  quarrytone decode song.aiff song.wav --seek 44100\n"
           "  quarrytone decode stems.m4a drums.wav --stem 1\n"
           "  quarrytone tags song.mp3\n"
           "  quarrytone analyze track.wav --json\n"
           "  quarrytone play song.mp3 out.wav --seconds 10 --pace 4\n";
}

}  // namespace qthost
