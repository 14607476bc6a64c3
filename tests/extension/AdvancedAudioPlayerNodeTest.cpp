// The "AdvancedAudioPlayer" node: its host surface and texts, the temporary
// folder, bus checks and block lengths, the pair exchange, and playback of
// counter sources (sample-exact) through the host's produce.

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "extension/NodeCatalogue.h"
#include "extension/QuarrytoneNodeFactory.h"
#include "support/AllocationCounter.h"
#include "support/WaitFor.h"
#include "tests/extension/NodeTestSupport.h"
#include "tests/extension/PlayerNodeTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace qt::test;
using loomwire::AudioBus;
using loomwire::AudioBusFormat;
using loomwire::Error;
using loomwire::LogLevel;
using loomwire::Logger;
using loomwire::Loomwire;
using loomwire::LWAny;
using loomwire::LWAnyMap;
using loomwire::Node;
using loomwire::Result;
using loomwire::extensions::quarrytone::QuarrytoneNodeFactory;
using Quarrytone::AdvancedAudioPlayer;

// The exact text the "status" action's schema must carry. The factory test compares it verbatim,
// so any change to the node's description has to be made here as well.
constexpr const char* kStatusDescription =
    "Returns a map: state (idle, loading, playing, paused, ended or failed), errorCode and errorText of a failure "
    "and errorCause (its cause in the reader's words, or empty), buffering (the last block lacked audio that was not "
    "ready in time) and bufferingMs since the open, reading (a read is in hand), positionMs and durationMs.";

// The message that both factory rows and both node constructors throw when the host has no
// "tempDirPath" value. It is compared with EXPECT_STREQ, so it must match character for character.
constexpr const char* kNoFolderText =
    "AdvancedAudioPlayerNode initialization failed: could not get temporary directory path from Loomwire SDK";

// Collects what the nodes log while it lives.
class LogLines {
public:
    // Installs a sink that keeps only Error-level messages and saves the sink it replaces. Lower
    // levels pass through unrecorded, so a test sees only the errors the node logs.
    LogLines() {
        previous = Logger::setSink([this](LogLevel level, const std::string& message) {
            if (level == LogLevel::Error) lines.push_back(message);
        });
    }
    // Restores the saved sink. The installed lambda captures `this`, so it must be removed before
    // the object dies; each loop iteration's LogLines therefore collects only that iteration's
    // lines.
    ~LogLines() { Logger::setSink(previous); }
    std::vector<std::string> lines;

private:
    // The sink that was active before construction, put back by the destructor.
    Logger::Sink previous;
};

// ---------------------------------------------------------------- surface

class AdvancedAudioPlayerNodeSurface : public PlayerNodeTest {};

// With no folder value, every way of building a player node fails. With a non-string value, the
// failure is the host's conversion exception and not the node's own message.
TEST_F(AdvancedAudioPlayerNodeSurface, WithoutTheHostsTemporaryFolderNoPlayerNodeIsBuilt) {
    // Drops the host value, so neither the factory nor a constructor can find a temporary folder.
    Loomwire::removeValue("loomwire", "tempDirPath");
    QuarrytoneNodeFactory factory;
    for (const char* type : {"AdvancedAudioPlayer", "QuantizedAudioPlayer"}) {
        SCOPED_TRACE(type);
        // A try/catch is used instead of EXPECT_THROW so the message can be compared. An exception
        // of any type other than runtime_error leaves the test and fails it.
        try {
            std::unique_ptr<Node> node(factory.createNode(type, LWAnyMap{{"path", "x.wav"}}));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kNoFolderText);
        }
    }
    // The rate constructor needs the folder too, not only the map constructor the factory uses.
    EXPECT_THROW(AdvancedAudioPlayerNode node(48000), std::runtime_error);
    // A folder value that is not a string: the host's conversion error leaves the constructor.
    Loomwire::setValue("loomwire", "tempDirPath", LWAny(1.0f));
    // A float in place of the folder string surfaces as std::bad_any_cast from both node types,
    // which shows the host conversion is not caught and rethrown.
    EXPECT_THROW(AdvancedAudioPlayerNode node(LWAnyMap{}), std::bad_any_cast);
    EXPECT_THROW(QuantizedAudioPlayerNode node(48000), std::bad_any_cast);
}

TEST_F(AdvancedAudioPlayerNodeSurface, FactoryRowsBuildBothNodesWithTheirSurfaces) {
    QuarrytoneNodeFactory factory;
    const auto& types = factory.getNodeTypes();
    // The factory rows are positional: the player type comes first and the quantized type second.
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[0].type, "AdvancedAudioPlayer");
    EXPECT_EQ(types[1].type, "QuantizedAudioPlayer");

    std::unique_ptr<Node> player(factory.createNode("AdvancedAudioPlayer", LWAnyMap{}));
    ASSERT_NE(player, nullptr);
    // typeid on the dereferenced pointer checks the dynamic type, so a subclass or wrapper would
    // fail here.
    EXPECT_EQ(typeid(*player), typeid(AdvancedAudioPlayerNode));
    EXPECT_EQ(player->name, "AdvancedAudioPlayerNode");
    EXPECT_TRUE(player->getProperties().empty());

    // The map constructor registers a single configuration, "path". Its four keys are compared in
    // order, and its default value is the empty string.
    ASSERT_EQ(player->getConfigurations().size(), 1u);
    const LWAnyMap* path = player->findConfiguration("path");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(keysOf(*path), (std::vector<std::string>{"name", "type", "description", "value"}));
    EXPECT_EQ(path->at("name").convert<std::string>(), "path");
    EXPECT_EQ(path->at("type").convert<std::string>(), "string");
    EXPECT_EQ(path->at("description").convert<std::string>(), "The path of audio file or URL.");
    EXPECT_EQ(path->at("value").convert<std::string>(), "");
    EXPECT_EQ(player->getValue("path").value().convert<std::string>(), "");

    const auto& actions = player->getActions();
    // Exactly four actions, in the order open, play, pause, status. Only "open" has a "parameters"
    // key, which is why the expected key lists differ for i == 0.
    ASSERT_EQ(actions.size(), 4u);
    const char* const names[] = {"open", "play", "pause", "status"};
    const char* const descriptions[] = {"Opens an audio file or URL.", "Starts audio playback.",
                                        "Pauses audio playback.", kStatusDescription};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(actions[i].name, names[i]);
        const LWAnyMap& schema = actions[i].schema;
        const std::vector<std::string> keys =
            i == 0 ? std::vector<std::string>{"description", "parameters", "handler"}
                   : std::vector<std::string>{"description", "handler"};
        EXPECT_EQ(keysOf(schema), keys);
        EXPECT_EQ(schema.at("description").convert<std::string>(), descriptions[i]);
        EXPECT_TRUE(schema.at("handler").is<LWAny::Handler>());
    }
    // The open parameter's description reads "the audio file" while the configuration's reads
    // "audio file". Both texts are checked as they stand.
    const LWAnyMap parameters = actions[0].schema.at("parameters").convert<LWAnyMap>();
    EXPECT_EQ(keysOf(parameters), std::vector<std::string>{"path"});
    const LWAnyMap parameter = parameters.at("path").convert<LWAnyMap>();
    EXPECT_EQ(keysOf(parameter), (std::vector<std::string>{"name", "type", "description"}));
    EXPECT_EQ(parameter.at("name").convert<std::string>(), "path");
    EXPECT_EQ(parameter.at("type").convert<std::string>(), "string");
    EXPECT_EQ(parameter.at("description").convert<std::string>(), "The path of the audio file or URL.");

    // The quantized node builds on the base constructor: only "status" registered, the base's name.
    std::unique_ptr<Node> quantized(factory.createNode("QuantizedAudioPlayer", LWAnyMap{{"path", "ignored.wav"}}));
    // A quantized node built from a map with a path has no configurations and only the "status"
    // action, and it carries the base's name.
    ASSERT_NE(quantized, nullptr);
    EXPECT_EQ(typeid(*quantized), typeid(QuantizedAudioPlayerNode));
    EXPECT_EQ(quantized->name, "AdvancedAudioPlayerNode");
    EXPECT_TRUE(quantized->getProperties().empty());
    EXPECT_TRUE(quantized->getConfigurations().empty());
    ASSERT_EQ(quantized->getActions().size(), 1u);
    EXPECT_EQ(quantized->getActions()[0].name, "status");
    EXPECT_EQ(keysOf(quantized->getActions()[0].schema), (std::vector<std::string>{"description", "handler"}));
    // A node built from a rate alone has no actions at all, unlike one built from a map.
    EXPECT_TRUE(AdvancedAudioPlayerNode(44100).getActions().empty()) << "the rate constructor registers nothing";
    auto& q = static_cast<QuantizedAudioPlayerNode&>(*quantized);
    EXPECT_EQ(q.pollEvent(), 0);  // the map's "path" was not opened

    // The kit player as the nodes build it.
    auto& kit = static_cast<AdvancedAudioPlayerNode&>(*player).kitPlayer();
    // The kit player defaults the nodes set. A quantumBeats of 16 is what getQuantumBars turns
    // into 4 (16 / 4). The map constructor leaves renderSampleRate at 0, while the rate
    // constructor stores its rate.
    EXPECT_EQ(int32_t(kit.hlsPrefetchSeconds), 2);
    EXPECT_EQ(double(kit.quantumBeats), 16.0);
    EXPECT_EQ(uint32_t(kit.renderSampleRate), 0u);
    EXPECT_EQ(static_cast<AdvancedAudioPlayerNode&>(*player).getQuantumBars(), 4);
    EXPECT_EQ(AdvancedAudioPlayerNode(44100).kitPlayer().renderSampleRate, 44100u);
}

// The open action checks its "path" parameter before anything reaches the kit player. A missing
// key and a value that is not a string each give a distinct error text.
TEST_F(AdvancedAudioPlayerNodeSurface, OpenActionRefusesAMissingOrNonStringPath) {
    AdvancedAudioPlayerNode node(LWAnyMap{});
    struct Case {
        const char* name;
        LWAnyMap parameters;
        const char* error;
    } cases[] = {
        {"no parameters", LWAnyMap{}, "'path' parameter is missing."},
        {"another key", LWAnyMap{{"file", "x.wav"}}, "'path' parameter is missing."},
        {"a float", LWAnyMap{{"path", LWAny(1.0f)}}, "Could not cast 'path' parameter to string."},
        {"a bool", LWAnyMap{{"path", LWAny(true)}}, "Could not cast 'path' parameter to string."},
        {"empty", LWAnyMap{{"path", LWAny()}}, "Could not cast 'path' parameter to string."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<LWAny> result = node.callAction("open", c.parameters);
        ASSERT_FALSE(result.isOk());
        EXPECT_EQ(result.error().message, c.error);
        // An event of 0 proves the refused open handed nothing over, so the next case starts from
        // the same empty state.
        EXPECT_EQ(node.pollEvent(), 0) << "nothing was opened";
    }
    // play and pause ignore their parameters and succeed with an empty value.
    for (const char* action : {"play", "pause"}) {
        const Result<LWAny> result = node.callAction(action, LWAnyMap{{"ignored", 1.0f}});
        ASSERT_TRUE(result.isOk()) << action;
        EXPECT_FALSE(result.value().has_value());
    }
    // A path to a file that does not exist is still accepted, because the open action only hands
    // the path over and does not check the file.
    const Result<LWAny> opened = node.callAction("open", LWAnyMap{{"path", "/nonexistent/x.wav"}});
    ASSERT_TRUE(opened.isOk());
    EXPECT_FALSE(opened.value().has_value());
    EXPECT_EQ(node.pollEvent(), 1);  // handed over; the failure comes later
}

// setBusFormats accepts a format only when it has two channels. It never rewrites the caller's
// format, and each refusal logs exactly one error line that names the requested count.
TEST_F(AdvancedAudioPlayerNodeSurface, OnlyATwoChannelFormatIsAccepted) {
    AdvancedAudioPlayerNode node(48000);
    for (uint32_t channels : {0u, 1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(channels);
        LogLines log;
        AudioBusFormat format(48000, channels, 512);
        const AudioBusFormat before = format;
        EXPECT_EQ(node.setBusFormats(format), channels == 2);
        // Compared with a copy taken before the call: even a refused format is left as the caller
        // passed it.
        EXPECT_EQ(format, before);
        if (channels == 2) {
            EXPECT_TRUE(log.lines.empty());
        } else {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0], "[AdvancedAudioPlayerNode] Could not set bus formats. Requested number of "
                                    "channels (" + std::to_string(channels) +
                                        ") does not match node's number of channels (2).");
        }
    }
    // Only the channel count matters: an incomplete format passes.
    AudioBusFormat unset(0, 2, 0);
    // Rate 0 and 0 frames still pass, because only the channel count is checked.
    EXPECT_TRUE(node.setBusFormats(unset));
    // The list form reaches the per-bus form.
    loomwire::AudioBusFormatList ins, outs{AudioBusFormat(48000, 1, 512)};
    LogLines log;
    // The call goes through the base class so that its list overload is the one used, rather than
    // the node's per-format form.
    EXPECT_FALSE(static_cast<loomwire::AudioNode&>(node).setBusFormats(ins, outs));
    EXPECT_EQ(log.lines.size(), 1u);
}

// Bars are the beats divided by 4, truncated toward zero and saturated to int32, with NaN giving
// 0. For example, 6 gives 1.5 and so 1 bar, -5 gives -1.25 and so -1, and -3.9 gives 0. 8589934588
// / 4 is exactly INT32_MAX. The kit field keeps the raw value written.
TEST_F(AdvancedAudioPlayerNodeSurface, QuantumBeatsGiveWholeBarsInTheInt32Range) {
    AdvancedAudioPlayerNode node(48000);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double beats;
        int bars;
    } cases[] = {
        {16, 4}, {6, 1}, {3, 0}, {4, 1}, {-5, -1}, {-3.9, 0}, {nan, 0}, {1e12, INT32_MAX},
        {-1e12, INT32_MIN}, {inf, INT32_MAX}, {-inf, INT32_MIN}, {8589934588.0, 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.beats);
        node.setQuantumBeats(c.beats);
        EXPECT_EQ(node.getQuantumBars(), c.bars);
        const double stored = node.kitPlayer().quantumBeats;
        // NaN never compares equal to itself, so a stored NaN is checked with isnan.
        if (std::isnan(c.beats)) {
            EXPECT_TRUE(std::isnan(stored));
        } else {
            EXPECT_EQ(stored, c.beats);
        }
    }
}

// The node passes kit events 1, 2, 3, 10 and 11 through unchanged and reports every other value as
// 0. Storing 1 a second time shows that a repeated value is reported again.
TEST_F(AdvancedAudioPlayerNodeSurface, PollEventPassesTheFiveEventsAndMapsTheRestToNone) {
    AdvancedAudioPlayerNode node(48000);
    // Writing the shared latest-event atomic directly stands in for the kit publishing an event,
    // with no engine or block involved.
    auto& latest = sharedOf(node).trackInfo.latestEvent;
    const struct {
        int32_t kit;
        int node;
    } cases[] = {{1, 1}, {2, 2}, {3, 3}, {10, 10}, {11, 11}, {4, 0}, {9, 0}, {12, 0}, {-1, 0}, {1, 1}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kit);
        latest.store(c.kit);
        EXPECT_EQ(node.pollEvent(), c.node);
        // A poll consumes the event, so an immediate second poll sees 0.
        EXPECT_EQ(node.pollEvent(), 0) << "each event is reported once";
    }
}

// These setters store into the kit player's fields without limiting them. Any clamping happens
// later in the engine, as the tempo test shows.
TEST_F(AdvancedAudioPlayerNodeSurface, FieldMethodsWriteTheKitPlayerUnchanged) {
    AdvancedAudioPlayerNode node(48000);
    AdvancedAudioPlayer& kit = node.kitPlayer();
    node.setRepeatAtEnd(true);
    EXPECT_TRUE(kit.repeatAtEnd);
    EXPECT_TRUE(node.getRepeatAtEnd());
    node.setPlaybackSpeed(1e9);  // no clamp here: the engine limits it when it reads it
    EXPECT_EQ(double(kit.playbackSpeed), 1e9);
    EXPECT_EQ(node.getPlaybackSpeed(), 1e9);
    node.setPlaybackSpeed(1.25);
    node.setTrackBpm(400.0);
    EXPECT_EQ(double(kit.trackBpm), 400.0);
    // The effective tempo is the track tempo times the playback speed: 400 × 1.25 = 500.
    EXPECT_EQ(node.getEffectiveBpm(), 500.0);
    node.setBeatgridStartMs(-7.5);
    EXPECT_EQ(double(kit.beatgridStartMs), -7.5);
    node.setFollowBpm(123.0);
    node.setFollowMsSinceBeat(45.0);
    node.setFollowQuantum(8.0);
    EXPECT_EQ(double(kit.followBpm), 123.0);
    EXPECT_EQ(double(kit.followMsSinceBeat), 45.0);
    EXPECT_EQ(double(kit.followQuantum), 8.0);
    EXPECT_EQ(int32_t(kit.syncKind), 0);
    node.enableSync();
    // enableSync moves syncKind from 0 to 2 but does not make the node the master.
    EXPECT_EQ(int32_t(kit.syncKind), 2);
    EXPECT_FALSE(node.isSyncMaster());
    node.setSyncMaster(true);
    EXPECT_TRUE(node.isSyncMaster());
}

// Only the first player node of a process sets (and empties) the folder.
// "status" answers from what the kit player publishes: the state from idle to
// the end of a file rendered only while no read is in hand (so no block
// lacks audio), and the code and text of files the player refuses. The map's
// parameters are not read.
TEST_F(AdvancedAudioPlayerNodeSurface, StatusTellsTheStateAFailureAndWhetherAudioWasLate) {
    // Writes a stereo 16-bit WAV of constant samples and checks its size as a 44-byte header plus
    // 4 bytes per frame. For kRate / 2 frames, that is the 500 ms the status later reports as its
    // duration.
    const fs::path dir = scratchDir();
    auto writeWav = [&](const char* name, int32_t frames) {
        const std::vector<uint8_t> bytes = wavBytes(std::vector<int16_t>(2 * size_t(frames), 1000), 2, kRate);
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        EXPECT_EQ(fs::file_size(dir / name), 44u + 4u * uint32_t(frames));
        return (dir / name).string();
    };
    const std::string half = writeWav("half.wav", kRate / 2);
    AdvancedAudioPlayerNode node(LWAnyMap{});
    // Passes a parameter to show that status ignores it. On failure it returns an empty map after
    // the EXPECT has already recorded the failure.
    auto status = [&node] {
        const Result<LWAny> result = node.callAction("status", LWAnyMap{{"ignored", 1.0f}});
        EXPECT_TRUE(result.isOk());
        return result.isOk() ? result.value().convert<LWAnyMap>() : LWAnyMap{};
    };
    const LWAnyMap idle = status();
    // The keys are compared in order, so a reordered or extra field fails the test.
    EXPECT_EQ(idle.keys(), (std::vector<std::string>{"state", "errorCode", "errorText", "errorCause", "buffering",
                                                     "bufferingMs", "reading", "positionMs", "durationMs"}));
    EXPECT_EQ(idle.at("state").convert<std::string>(), "idle");
    EXPECT_EQ(idle.at("errorCode").convert<int32_t>(), 0);
    EXPECT_EQ(idle.at("errorText").convert<std::string>(), "OK");
    EXPECT_EQ(idle.at("errorCause").convert<std::string>(), "");
    EXPECT_FALSE(idle.at("buffering").convert<bool>());
    EXPECT_EQ(idle.at("bufferingMs").convert<double>(), 0.0);
    EXPECT_FALSE(idle.at("reading").convert<bool>());

    ASSERT_TRUE(node.callAction("open", LWAnyMap{{"path", half}}).isOk());
    ASSERT_TRUE(node.callAction("play", LWAnyMap{}).isOk());
    // Right after open and play, before any block has run, the state is still loading.
    EXPECT_EQ(status().at("state").convert<std::string>(), "loading");
    std::string state;
    for (int blocks = 0; blocks < 1000 && state != "ended"; ++blocks) {
        // Each block runs only once no read is in hand. That is why buffering must stay false and
        // bufferingMs must stay 0 for the whole file.
        ASSERT_TRUE(waitUntil([&] { return !status().at("reading").convert<bool>(); }));
        produceBlock(node);
        const LWAnyMap now = status();
        state = now.at("state").convert<std::string>();
        EXPECT_FALSE(now.at("buffering").convert<bool>()) << blocks;
        // Between the open and the end, no state other than loading, playing and ended may appear.
        EXPECT_TRUE(state == "loading" || state == "playing" || state == "ended") << state;
    }
    const LWAnyMap ended = status();
    EXPECT_EQ(ended.at("state").convert<std::string>(), "ended");
    EXPECT_EQ(ended.at("bufferingMs").convert<double>(), 0.0);
    // 24000 frames at 48 kHz give exactly 500 ms of duration. The position only has to land within
    // a millisecond of the end.
    EXPECT_EQ(ended.at("durationMs").convert<double>(), 500.0);
    EXPECT_NEAR(ended.at("positionMs").convert<double>(), 500.0, 1.0);

    // Files the decoder opens and the player refuses: a header without frames,
    // and 300 frames.
    for (const std::string& path : {writeWav("header.wav", 0), writeWav("short.wav", 300)}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(node.callAction("open", LWAnyMap{{"path", path}}).isOk());
        ASSERT_TRUE(node.callAction("play", LWAnyMap{}).isOk());
        // At most 100 blocks are allowed for the failure to appear, so a missing failure stops the
        // loop instead of hanging the test.
        for (int blocks = 0; blocks < 100 && status().at("state").convert<std::string>() != "failed"; ++blocks) {
            ASSERT_TRUE(waitUntil([&] { return !status().at("reading").convert<bool>(); }));
            produceBlock(node);
        }
        const LWAnyMap failed = status();
        EXPECT_EQ(failed.at("state").convert<std::string>(), "failed");
        EXPECT_EQ(failed.at("errorCode").convert<int32_t>(), 2000);
        EXPECT_EQ(failed.at("errorText").convert<std::string>(), "File is too short.");
        EXPECT_EQ(failed.at("errorCause").convert<std::string>(), "");
    }

    // The quantized node answers the same way.
    QuarrytoneNodeFactory factory;
    // The quantized node answers status the same way; with nothing opened, it reports idle.
    std::unique_ptr<Node> quantized(factory.createNode("QuantizedAudioPlayer", LWAnyMap{}));
    ASSERT_NE(quantized, nullptr);
    const Result<LWAny> quantizedStatus = quantized->callAction("status", LWAnyMap{});
    ASSERT_TRUE(quantizedStatus.isOk());
    EXPECT_EQ(quantizedStatus.value().convert<LWAnyMap>().at("state").convert<std::string>(), "idle");
}

TEST_F(AdvancedAudioPlayerNodeSurface, OnlyTheFirstPlayerNodeSetsAndEmptiesTheFolder) {
    // The temp folder is process-wide state, so it is cleared first. Otherwise the "first node"
    // here would not be the first.
    AdvancedAudioPlayer::setTempFolder(nullptr);  // in case another test of this process set one
    const fs::path root = scratchDir();
    const fs::path first = root / "first", second = root / "second";
    // Both folders get a stale file, so the test can show which one was emptied.
    for (const fs::path& folder : {first, second}) {
        fs::create_directories(folder / "QuarrytoneAAP");
        std::ofstream(folder / "QuarrytoneAAP" / "stale") << "left by an earlier run";
    }
    // The host value ends in "/", and the stored path is first + "/QuarrytoneAAP/" with no doubled
    // separator.
    Loomwire::setValue("loomwire", "tempDirPath", first.string() + "/");
    AdvancedAudioPlayerNode a(48000);
    ASSERT_NE(AdvancedAudioPlayer::tempFolderPath(), nullptr);
    EXPECT_EQ(std::string(AdvancedAudioPlayer::tempFolderPath()), first.string() + "/QuarrytoneAAP/");
    EXPECT_TRUE(fs::is_directory(first / "QuarrytoneAAP"));
    EXPECT_FALSE(fs::exists(first / "QuarrytoneAAP" / "stale"));

    Loomwire::setValue("loomwire", "tempDirPath", second.string());
    // A second node, even of the other type and with a different host value, neither moves the
    // folder nor empties the second folder.
    QuantizedAudioPlayerNode b(48000);
    EXPECT_EQ(std::string(AdvancedAudioPlayer::tempFolderPath()), first.string() + "/QuarrytoneAAP/");
    EXPECT_TRUE(fs::exists(second / "QuarrytoneAAP" / "stale"));
    // Cleared again so that later tests in this process start without a folder.
    AdvancedAudioPlayer::setTempFolder(nullptr);
}

// ---------------------------------------------------------------- playback

class AdvancedAudioPlayerNodePlayback : public PlayerNodeTest {};

// A map with a non-empty "path" opens and starts playback in the constructor, and event 1 is
// visible at once. Any other map yields silent blocks and no events.
TEST_F(AdvancedAudioPlayerNodePlayback, AConfiguredPathPlaysByItselfAndNoPathGivesSilence) {
    CounterSource source(10 * kRate);
    struct Case {
        const char* name;
        LWAnyMap config;
        bool plays;
    } cases[] = {
        {"no path", LWAnyMap{}, false},
        {"empty path", LWAnyMap{{"path", ""}}, false},
        {"other keys", LWAnyMap{{"volume", 1.0f}}, false},
        {"a counter", LWAnyMap{{"path", source.url}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdvancedAudioPlayerNode node(c.config);
        EXPECT_EQ(node.getValue("path").value().convert<std::string>(), c.plays ? source.url : "");
        EXPECT_EQ(node.isPlaying(), c.plays);
        EXPECT_EQ(node.pollEvent(), c.plays ? 1 : 0);
        if (!c.plays) {
            for (int i = 0; i < 10; ++i) {
                const NodeBlock block = produceBlock(node);
                EXPECT_TRUE(block.returned);
                ASSERT_TRUE(block.silent()) << "block " << i;
            }
            EXPECT_EQ(node.pollEvent(), 0);
            continue;
        }
        // The first blocks are silent while the source loads.
        EXPECT_TRUE(produceBlock(node).silent());
        // The first block is silent while the source loads, and event 10 then follows it. 10 ×
        // kRate frames report as 10000 ms.
        EXPECT_EQ(node.pollEvent(), 10);
        EXPECT_EQ(node.getDurationMs(), 10000.0);
        const NodeBlock first = produceUntilAudible(node);
        ASSERT_FALSE(first.left.empty());
        EXPECT_TRUE(first.returned);
        // The first audible block starts at counter frame 0 under the 64-frame fade-in, and the
        // frames after the fade are the counter itself.
        EXPECT_TRUE(fadesInCounter(first, 0));
        EXPECT_TRUE(carriesCounter(first, 64, kBlock - 64, 64));
        EXPECT_TRUE(carriesCounter(produceBlock(node), 0, kBlock, kBlock));
        // The map constructor leaves the render rate at 0, as the factory test checks. After the
        // blocks it equals the bus rate.
        EXPECT_EQ(uint32_t(node.kitPlayer().renderSampleRate), kRate);
    }
}

// Opening does not start playback. A refused open leaves the current source playing. Pausing fades
// out over the first 64 frames of the next block and then freezes the position.
TEST_F(AdvancedAudioPlayerNodePlayback, ActionsOpenPlayAndPauseAndARefusedOpenKeepsTheSourcePlaying) {
    CounterSource source(10 * kRate);
    AdvancedAudioPlayerNode node(LWAnyMap{});
    ASSERT_TRUE(node.callAction("open", LWAnyMap{{"path", source.url}}).isOk());
    // Five blocks stay silent and isPlaying stays false until "play" is called.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(produceBlock(node).silent()) << "not playing yet";
    EXPECT_FALSE(node.isPlaying());
    ASSERT_TRUE(node.callAction("play", LWAnyMap{}).isOk());
    EXPECT_TRUE(node.isPlaying());
    const NodeBlock first = produceUntilAudible(node);
    ASSERT_TRUE(fadesInCounter(first, 0));

    // Both calls fail at the parameter check, and the following block carries on from the same
    // counter run.
    EXPECT_FALSE(node.callAction("open", LWAnyMap{}).isOk());
    EXPECT_FALSE(node.callAction("open", LWAnyMap{{"path", LWAny(1.0f)}}).isOk());
    EXPECT_TRUE(carriesCounter(produceBlock(node), 0, kBlock, kBlock));
    EXPECT_TRUE(node.isPlaying());

    ASSERT_TRUE(node.callAction("pause", LWAnyMap{}).isOk());
    EXPECT_FALSE(node.isPlaying());
    const NodeBlock fading = produceBlock(node);
    EXPECT_FALSE(fading.silent());
    // Only the first 64 frames of the block after the pause may sound; all the rest must be zero.
    for (size_t i = 64; i < kBlock; ++i) ASSERT_EQ(fading.left[i], 0.0f) << i;
    const double stoppedAt = node.getPositionMs();
    EXPECT_TRUE(produceBlock(node).silent());
    // While paused, blocks are silent and the position does not move.
    EXPECT_EQ(node.getPositionMs(), stoppedAt);
}

// Blocks under 64 frames, a bus rate of 0 and buses of other than two
// channels are cleared and render nothing: the next stereo block goes on from
// the frame where the last one stopped.
TEST_F(AdvancedAudioPlayerNodePlayback, BusesThatCannotBeRenderedAreClearedAndRenderNothing) {
    CounterSource source(10 * kRate);
    AdvancedAudioPlayerNode node(LWAnyMap{{"path", source.url}});
    ASSERT_FALSE(produceUntilAudible(node).left.empty());
    // The first audible block carried counter frames 0 to kBlock - 1, so the next frame due is
    // kBlock.
    int64_t next = kBlock;
    struct Case {
        const char* name;
        uint32_t frames, rate, channels;
    } cases[] = {
        {"63 frames", 63, kRate, 2},
        {"1 frame", 1, kRate, 2},
        {"0 frames", 0, kRate, 2},
        {"rate 0", kBlock, 0, 2},
        {"one channel", kBlock, kRate, 1},
        {"three channels", kBlock, kRate, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanarBlock bus(c.channels, c.frames, c.rate);
        // The bus is filled with 0.5 so that clearing it can be seen.
        for (auto& channel : bus.samples) std::fill(channel.begin(), channel.end(), 0.5f);
        AudioBus out(&bus.buffer);
        // produce still returns true for a bus it will not render; it only zeroes the bus.
        EXPECT_TRUE(node.produce(out));
        for (const auto& channel : bus.samples)
            for (float v : channel) ASSERT_EQ(v, 0.0f);
        // 64 frames is the shortest block that carries audio.
        const NodeBlock after = produceBlock(node, 64);
        // A refused bus consumed no frames, so this 64-frame block carries next to next + 63. It
        // then advances next by 64 for the following case.
        ASSERT_TRUE(carriesCounter(after, 0, 64, next));
        next += 64;
    }
    // An interleaved stereo bus is rendered as well.
    InterleavedBlock interleaved(2, kBlock, kRate);
    AudioBus out(&interleaved.buffer);
    EXPECT_TRUE(node.produce(out));
    for (uint32_t i = 0; i < kBlock; ++i) {
        // The interleaved bus continues from the same counter frame as the planar blocks did.
        ASSERT_EQ(interleaved.at(0, i), counterSample(counterLeft(next + i))) << i;
        ASSERT_EQ(interleaved.at(1, i), counterSample(counterRight(next + i))) << i;
    }
    // A bus without a buffer is left alone.
    AudioBus none;
    // A bus with no buffer is accepted without writing anything.
    EXPECT_TRUE(node.produce(none));
}

// Long blocks go through the kit player in pieces of at most 48000 frames with
// no piece under 64: every block length gives the same samples.
TEST_F(AdvancedAudioPlayerNodePlayback, LongBlocksGiveTheSameSamplesAsShortBlocks) {
    // 200000 frames are compared out of the 400000 collected. The block sizes leave remainders
    // after whole 48000-frame pieces: 60000 leaves 12000, 48010 leaves 10, 96063 leaves 63 and
    // 48064 leaves 64. Each must still match the output of 512-frame blocks.
    constexpr size_t kCompared = 200000;
    for (uint32_t blockFrames : {512u, 60000u, 48010u, 96063u, 48064u}) {
        SCOPED_TRACE(blockFrames);
        CounterSource source(20 * kRate);
        AdvancedAudioPlayerNode node(LWAnyMap{{"path", source.url}});
        std::vector<float> left, right;
        while (left.size() < 400000) {
            const NodeBlock block = produceBlock(node, blockFrames);
            left.insert(left.end(), block.left.begin(), block.left.end());
            right.insert(right.end(), block.right.begin(), block.right.end());
        }
        // Counter frame 0 is silent: the audio starts one frame before the first sound.
        size_t start = 0;
        while (start < left.size() && left[start] == 0.0f && right[start] == 0.0f) ++start;
        ASSERT_GT(start, 0u);
        --start;
        ASSERT_LE(start + kCompared, left.size());
        // Only the left channel is checked under the fade, which scales counter frame i by
        // kFadeTable[i].
        for (size_t i = 0; i < 64; ++i) {
            ASSERT_EQ(left[start + i], counterSample(counterLeft(int64_t(i))) * Quarrytone::kFadeTable[i]) << i;
        }
        for (size_t i = 64; i < kCompared; ++i) {
            // From frame 64 on, both channels must be the unscaled counter at every frame,
            // whatever the block length was.
            ASSERT_EQ(left[start + i], counterSample(counterLeft(int64_t(i)))) << "frame " << i;
            ASSERT_EQ(right[start + i], counterSample(counterRight(int64_t(i)))) << "frame " << i;
        }
    }
}

TEST_F(AdvancedAudioPlayerNodePlayback, TheEndStopsOnceOrRepeatsFromFrameZero) {
    // A source of 20 blocks plus 300 frames, so the end falls 300 frames into the 21st block.
    constexpr int32_t kFrames = 20 * kBlock + 300;
    for (bool repeat : {false, true}) {
        SCOPED_TRACE(repeat ? "repeat" : "stop");
        CounterSource source(kFrames);
        AdvancedAudioPlayerNode node(LWAnyMap{{"path", source.url}});
        node.setRepeatAtEnd(repeat);
        EXPECT_EQ(node.getRepeatAtEnd(), repeat);
        ASSERT_FALSE(produceUntilAudible(node).left.empty());
        // The first audible block carried frames 0 onward, so block b carries b × kBlock onward.
        for (int b = 1; b < 20; ++b) ASSERT_TRUE(carriesCounter(produceBlock(node), 0, kBlock, b * kBlock));
        const NodeBlock last = produceBlock(node);
        // Only the first 236 of the 300 remaining frames are compared with the counter; the last
        // 64 before frame 300 are left unchecked.
        EXPECT_TRUE(carriesCounter(last, 0, 236, 20 * kBlock));
        if (!repeat) {
            EXPECT_FALSE(node.isPlaying());
            EXPECT_TRUE(node.takeEndOfFile());
            // takeEndOfFile consumes the flag, so a second call returns false.
            EXPECT_FALSE(node.takeEndOfFile());
            for (size_t i = 300; i < kBlock; ++i) ASSERT_EQ(last.left[i], 0.0f);
            for (int b = 0; b < 5; ++b) EXPECT_TRUE(produceBlock(node).silent());
        } else {
            // After an eight-frame declick, frame 8 on.
            EXPECT_TRUE(carriesCounter(last, 308, kBlock - 308, 8));
            EXPECT_TRUE(node.isPlaying());
            EXPECT_FALSE(node.takeEndOfFile());
            EXPECT_TRUE(carriesCounter(produceBlock(node), 0, kBlock, 212));
        }
    }
}

// A seek, a jump and a restart land on their frame exactly (after the 64-frame
// crossfade or fade-in).
TEST_F(AdvancedAudioPlayerNodePlayback, SeeksAndJumpsLandSampleExactly) {
    CounterSource source(10 * kRate);
    AdvancedAudioPlayerNode node(LWAnyMap{{"path", source.url}});
    ASSERT_FALSE(produceUntilAudible(node).left.empty());
    for (int i = 0; i < 10; ++i) produceBlock(node);

    struct Case {
        const char* name;
        std::function<void()> call;
        double positionMs;
        // The counter frame at each target, at 48 kHz: 0.5 of 10 s is 5000 ms, or frame 240000,
        // and 1234.5 ms × 48 gives 59256.
        int64_t frame;
    } cases[] = {
        {"seekFraction 0.5", [&] { node.seekFraction(0.5); }, 5000.0, 240000},
        {"jumpToMs 1234.5", [&] { node.jumpToMs(1234.5, false, false, false, false); }, 1234.5, 59256},
        {"seekFraction 0", [&] { node.seekFraction(0.0); }, 0.0, 0},
        {"jumpToMs 9000", [&] { node.jumpToMs(9000.0, false, false, false, false); }, 9000.0, 432000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) produceBlock(node);
        c.call();
        // The position changes as soon as the call returns, before any block has rendered the
        // target.
        EXPECT_EQ(node.getPositionMs(), c.positionMs) << "published at once";
        // The target may need a read first: the block that lands starts with the fade.
        NodeBlock landed;
        for (int i = 0; i < 10; ++i) {
            landed = produceBlock(node);
            // Index 100 lies past the 64-frame crossfade, so its value is the plain counter frame.
            // When it equals target + 100, the block began exactly at the target.
            if (landed.frame(100) == c.frame + 100) break;
        }
        EXPECT_TRUE(carriesCounter(landed, 64, kBlock - 64, c.frame + 64));
        EXPECT_TRUE(carriesCounter(produceBlock(node), 0, kBlock, c.frame + kBlock));
    }
    // Refused calls change nothing.
    const double before = node.getPositionMs();
    // A NaN fraction and an infinite time are both refused, so position and playback stay as they
    // were.
    node.seekFraction(std::numeric_limits<double>::quiet_NaN());
    node.jumpToMs(std::numeric_limits<double>::infinity(), true, false, false, false);
    EXPECT_EQ(node.getPositionMs(), before);
    EXPECT_TRUE(node.isPlaying());
}

// The track tempo written through the node is limited by the engine on its
// next block and written back: below 20 none, above 300 300, a non-finite
// value the last one applied.
TEST_F(AdvancedAudioPlayerNodePlayback, TheEngineLimitsTheTrackTempoOnItsNextBlock) {
    CounterSource source(10 * kRate);
    AdvancedAudioPlayerNode node(LWAnyMap{{"path", source.url}});
    ASSERT_FALSE(produceUntilAudible(node).left.empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double written, applied;
    } cases[] = {{120.0, 120.0}, {nan, 120.0}, {inf, 120.0}, {400.0, 300.0}, {-inf, 300.0},
                 {19.9, 0.0},    {20.0, 20.0}, {-5.0, 0.0},  {300.0, 300.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        node.setTrackBpm(c.written);
        produceBlock(node);
        EXPECT_EQ(double(node.kitPlayer().trackBpm), c.applied);
        // The speed is 1, so the effective tempo equals the applied track tempo.
        EXPECT_EQ(node.getEffectiveBpm(), c.applied);
    }
}

// Node A partners node B and is not the master: one block of A tells both kit
// players B's tempo, and each the other's time since its last beat as read when
// the block began. As master, A's tempo leads.
TEST_F(AdvancedAudioPlayerNodePlayback, APairExchangesTempoAndBeatTimes) {
    CounterSource sourceA(20 * kRate), sourceB(20 * kRate);
    AdvancedAudioPlayerNode a(LWAnyMap{{"path", sourceA.url}});
    AdvancedAudioPlayerNode b(LWAnyMap{{"path", sourceB.url}});
    a.setTrackBpm(120.0);
    b.setTrackBpm(100.0);
    // B's effective tempo is 100 × 1.1 = 110, which is what A follows when A is not the master.
    b.setPlaybackSpeed(1.1);
    ASSERT_FALSE(produceUntilAudible(a).left.empty());
    ASSERT_FALSE(produceUntilAudible(b).left.empty());
    // Seven extra blocks of B only, so the two beat clocks differ and the exchanged values can be
    // told apart.
    for (int i = 0; i < 7; ++i) produceBlock(b);  // the two beat clocks differ
    ASSERT_GE(a.getMsSinceBeat(), 0.0);
    ASSERT_GE(b.getMsSinceBeat(), 0.0);
    ASSERT_NE(a.getMsSinceBeat(), b.getMsSinceBeat());

    a.setSyncPartner(&b);
    for (bool master : {false, true}) {
        SCOPED_TRACE(master ? "A is master" : "B leads");
        a.setSyncMaster(master);
        // Read before A's block, because the exchange uses each player's time since its beat as it
        // stood when the block began.
        const double msA = a.getMsSinceBeat(), msB = b.getMsSinceBeat();
        const double lead = master ? a.getEffectiveBpm() : b.getEffectiveBpm();
        EXPECT_DOUBLE_EQ(lead, master ? 120.0 : 110.0);
        produceBlock(a);
        EXPECT_EQ(double(a.kitPlayer().followBpm), lead);
        EXPECT_EQ(double(b.kitPlayer().followBpm), lead);
        EXPECT_EQ(double(a.kitPlayer().followMsSinceBeat), msB);
        EXPECT_EQ(double(b.kitPlayer().followMsSinceBeat), msA);
        // A's block advanced A itself, so the value passed to B cannot be A's time after the
        // block.
        EXPECT_NE(a.getMsSinceBeat(), msA) << "A's block moved on";
    }
    // B's own block exchanges nothing: only the node holding the link does.
    b.setFollowBpm(1.0);
    produceBlock(b);
    EXPECT_EQ(double(b.kitPlayer().followBpm), 1.0);
    // Unlinked, A's block leaves both alone.
    a.setSyncPartner(nullptr);
    // A's own follow tempo is marked as well, so that an exchange after unlinking would show in
    // either player.
    a.setFollowBpm(2.0);
    produceBlock(a);
    EXPECT_EQ(double(a.kitPlayer().followBpm), 2.0);
    EXPECT_EQ(double(b.kitPlayer().followBpm), 1.0);
}

// ---------------------------------------------------------------- real time

TEST_F(AdvancedAudioPlayerNodePlayback, ProduceAllocatesNothingForEitherNodeTypeWhilePaired) {
    CounterSource sourceA(20 * kRate), sourceB(20 * kRate);
    AdvancedAudioPlayerNode a(48000);
    QuantizedAudioPlayerNode q(48000);
    // Each node links to the other, so every block of either node runs the exchange.
    q.setSyncPartner(&a);
    a.setSyncPartner(&q);
    q.open(sourceB.url);
    a.open(sourceA.url);
    a.setTrackBpm(120.0);  // after the open, which resets it
    a.play();
    // The quantized node is asked to start and not played directly, so it waits for a boundary of
    // its partner.
    q.requestStart();

    PlanarBlock busA(2, kBlock, kRate), busQ(2, kBlock, kRate), longBus(2, 60000, kRate);
    AudioBus outA(&busA.buffer), outQ(&busQ.buffer), outLong(&longBus.buffer);
    size_t allocations = 0;
    bool heardA = false, heardQ = false;
    for (int i = 0; i < 400; ++i) {
        // Only allocations made inside the scope are counted, which covers all three produce calls
        // of each cycle.
        AllocationScope scope;
        a.produce(outA);
        q.produce(outQ);
        // Every 50 cycles, a 60000-frame bus forces A's block into pieces, so the splitting path
        // is counted too.
        if (i % 50 == 0) a.produce(outLong);
        allocations += scope.count();
        // The last frame of channel 0 is non-zero only once a node is past its start and fade-in.
        heardA = heardA || busA.channel(0)[kBlock - 1] != 0.0f;
        heardQ = heardQ || busQ.channel(0)[kBlock - 1] != 0.0f;
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(heardA);
    EXPECT_TRUE(heardQ) << "the quantized node started on a boundary of its partner";
    // Both links are cleared before the nodes are destroyed. q goes first, and A would otherwise
    // still point at it.
    q.setSyncPartner(nullptr);
    a.setSyncPartner(nullptr);
}

}  // namespace
