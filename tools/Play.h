#pragma once
// quarrytone play: a source through an "AdvancedAudioPlayer" node, in real time
// or as fast as the player is ready.
#include <cstdint>
#include <string>

#include "Arguments.h"
#include "Host.h"

namespace qthost {

// What a player node's action "status" tells (see AdvancedAudioPlayerNode.h).
struct PlayerStatus {
    std::string state;  // idle, loading, playing, paused, ended, failed
    std::int32_t errorCode = 0;
    std::string errorText;
    std::string errorCause;  // the failure's cause in the reader's words, or ""
    bool buffering = false;  // the last block lacked audio that was not ready in time
    double bufferingMs = 0.0;
    bool reading = false;  // a reader thread has work in hand
    double positionMs = 0.0;
    double durationMs = 0.0;
};

// Calls the node's "status". Throws HostError when the node has none or its
// map lacks a field.
PlayerStatus readPlayerStatus(loomwire::Node& node, const std::string& source);

// The error of a source that the player reports as failed:
// "SOURCE: CODE TEXT (CAUSE)" (sourceFailureText), as decode reports a source
// that failed.
HostError playerFailure(const std::string& source, const PlayerStatus& status);

// Opens args.inputPath with the kit's file decoder first (its failure is the
// decoder's code and text), then plays it through a new AdvancedAudioPlayer
// node on a stereo bus of args.sampleRate and args.blockFrames, and writes what
// the node plays to args.outputPath, from the first block that holds a non-zero
// sample to the end of the track, silences inside included. Blocks come one
// per block duration divided by args.pace on a steady clock; with a pace of 0
// each block comes as soon as no read of the player is in hand, so the output
// cannot depend on the machine's load.
//
// The run ends when the node's status says ended (after writing that block),
// after args.seconds of output (when above 0), or on a failure. Throws
// HostError (exit 1; OUT is then not left behind) when the status says failed
// (playerFailure), when the track ends or its first 10 s play without a
// sounding block ("SOURCE: no audio", "SOURCE: no audio within 10 s"), and when
// any audio was not ready in time ("SOURCE: N ms of audio were not ready in time
// (lower --pace)"). Otherwise prints one line to standard error: the ms from
// "open" to the first sounding block and the frames written.
// Every block, and every poll of a wait for the player's reads, first checks
// for a signal (throwIfInterrupted).
void playFile(const Arguments& args, const ExtensionLibrary& library);

}  // namespace qthost
