#!/usr/bin/python3
"""Test fixtures made at test time.

    media_fixtures.py NAME OUT.wav     makes the fixture NAME into OUT.wav
    media_fixtures.py --list           lists the kinds and their parameters

A NAME is KIND:PARAM=VALUE,PARAM=VALUE,... (parameters in any order, defaults
for the rest), for example "drums:bpm=120,seconds=40,rate=48000,chords=3".
Every fixture is 16-bit WAV, the same bytes on every run: sox makes the
percussive voices and the noise repeatably (-R) without dither (-D) at the
fixture's rate, numpy places them at exact sample positions.

Kinds (tempo as bpm=, or beat= in samples: the true tempo is 60 x rate / beat):
  click     a 1102-sample white-noise click (at 44.1 kHz; scaled with the rate)
            on every beat
  drums     kick on beats 1 and 3, snare on 2 and 4, hat on every eighth;
            chords=K mixes in the chord progression of key K
  chords    the I-IV-V-I (major) or i-iv-V-i (harmonic minor) progression of
            key K (key=), 2 s per chord, root doubled an octave down, repeated
  scale     the scale of key K up and down, 0.4 s a note, the tonic held 1.2 s
            at both ends, over a tonic drone an octave down at -12 dB
  sine      a sine of freq= Hz at level= dBFS peak
  noise     white noise at level= dBFS peak
  silence   digital silence
Common parameters: rate (44100), seconds (length; the tempo kinds may give
beats= instead), offset (ms of silence before the first beat), floor (1: a
-50 dBFS pink-noise floor mixed in), channels (2).
Keys are indices 0..23: 0..11 major with tonic A, A#, ..., G#; 12..23 minor.
"""

import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

DEFAULTS = {
    "rate": 44100,
    "seconds": None,
    "beats": None,
    "bpm": None,
    "beat": None,
    "offset": 0.0,
    "floor": 0,
    "channels": 2,
    "key": 3,
    "chords": None,
    "freq": 997.0,
    "level": -6.0,
    "seed": 1,
}

MAJOR_CHORDS = [[0, 4, 7], [5, 9, 12], [7, 11, 14], [0, 4, 7]]
MINOR_CHORDS = [[0, 3, 7], [5, 8, 12], [7, 11, 14], [0, 3, 7]]
MAJOR_SCALE = [0, 2, 4, 5, 7, 9, 11, 12]
MINOR_SCALE = [0, 2, 3, 5, 7, 8, 11, 12]


def parse(name):
    kind, _, rest = name.partition(":")
    params = dict(DEFAULTS)
    for item in filter(None, rest.split(",")):
        key, _, value = item.partition("=")
        if key not in params:
            raise SystemExit(f"media_fixtures: unknown parameter '{key}' in '{name}'")
        params[key] = float(value)
    for key in ("rate", "channels", "floor", "key", "beat", "beats", "seed"):
        if params[key] is not None:
            params[key] = int(params[key])
    if params["chords"] is not None:
        params["chords"] = int(params["chords"])
    return kind, params


def sox_voice(rate, length, effects, seed=1):
    """Mono float samples of `sox -n synth ...` at `rate`, repeatable, undithered."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "voice.f32")
        subprocess.run(["sox", "-R", "-D", "-V1", "-r", str(rate), "-c", "1", "-n", "-t", "f32", path, "synth",
                        f"{length}s"] + effects, check=True)
        return np.fromfile(path, dtype=np.float32).astype(np.float64)


def scaled(samples, rate):
    """A length given in samples at 44.1 kHz, at `rate`."""
    return int(round(samples * rate / 44100.0))


def beat_samples(p):
    if p["beat"] is not None:
        return p["beat"]
    if p["bpm"] is None:
        raise SystemExit("media_fixtures: give bpm= or beat=")
    return int(round(60.0 * p["rate"] / p["bpm"]))


def total_frames(p, beat=None, default_seconds=10.0):
    offset = int(round(p["offset"] * p["rate"] / 1000.0))
    if p["beats"] is not None and beat is not None:
        return offset + p["beats"] * beat, offset
    seconds = p["seconds"] if p["seconds"] is not None else default_seconds
    return int(round(seconds * p["rate"])), offset


def place(track, voice, position, gain):
    if position >= len(track):
        return
    n = min(len(voice), len(track) - position)
    track[position:position + n] += gain * voice[:n]


def tone(rate, frequency, frames, amplitude):
    t = np.arange(frames) / rate
    out = amplitude * np.sin(2 * np.pi * frequency * t)
    fade = min(int(0.01 * rate), frames // 2)
    if fade > 0:
        ramp = np.linspace(0.0, 1.0, fade)
        out[:fade] *= ramp
        out[-fade:] *= ramp[::-1]
    return out


def tonic_frequency(key):
    """The tonic of key index `key` in A2..G#3 (110..207.65 Hz)."""
    return 110.0 * 2.0 ** ((key % 12) / 12.0)


def progression(rate, key, frames, amplitude=0.12):
    out = np.zeros(frames)
    chords = MINOR_CHORDS if key >= 12 else MAJOR_CHORDS
    base = tonic_frequency(key)
    chord_frames = 2 * rate
    position = 0
    while position < frames:
        for chord in chords:
            if position >= frames:
                break
            n = min(chord_frames, frames - position)
            root_low = base * 2.0 ** (chord[0] / 12.0)
            notes = [root_low] + [2 * base * 2.0 ** (i / 12.0) for i in chord]
            for f in notes:
                out[position:position + n] += tone(rate, f, n, amplitude)
            position += n
    return out


def scale_track(rate, key, amplitude=0.3):
    steps = MINOR_SCALE if key >= 12 else MAJOR_SCALE
    melody = steps + steps[-2::-1]
    base = 2 * tonic_frequency(key)
    lengths = [1.2] + [0.4] * (len(melody) - 2) + [1.2]
    frames = int(round(sum(lengths) * rate))
    out = np.zeros(frames)
    position = 0
    for step, seconds in zip(melody, lengths):
        n = int(round(seconds * rate))
        out[position:position + n] += tone(rate, base * 2.0 ** (step / 12.0), n, amplitude)
        position += n
    out += tone(rate, base / 2, frames, amplitude * 10 ** (-12 / 20.0))
    return out


def drum_voices(rate):
    kick = sox_voice(rate, scaled(5292, rate), ["sine", "150:50", "fade", "0", f"{scaled(5292, rate)}s",
                                                 f"{scaled(4410, rate)}s"])
    # The noise at half scale, so that the high-pass does not clip.
    snare = 2 * sox_voice(rate, scaled(4410, rate), ["whitenoise", "vol", "0.5", "highpass", "300", "fade", "0",
                                                      f"{scaled(4410, rate)}s", f"{scaled(3969, rate)}s"])
    hat = 2 * sox_voice(rate, scaled(1323, rate), ["whitenoise", "vol", "0.5", "highpass", "6000", "fade", "0",
                                                    f"{scaled(1323, rate)}s", f"{scaled(1100, rate)}s", "gain", "-14"])
    return kick, snare, hat


def make(name):
    kind, p = parse(name)
    rate = p["rate"]
    if kind in ("click", "drums"):
        beat = beat_samples(p)
        frames, offset = total_frames(p, beat, 60.0)
        track = np.zeros(frames)
        if kind == "click":
            length = scaled(1102, rate)
            click = sox_voice(rate, length, ["whitenoise", "fade", "0", f"{length}s", f"{scaled(1000, rate)}s"])
            for position in range(offset, frames, beat):
                place(track, click, position, 0.8)
        else:
            kick, snare, hat = drum_voices(rate)
            for n, position in enumerate(range(offset, frames, beat)):
                place(track, kick if n % 2 == 0 else snare, position, 0.5 if n % 2 == 0 else 0.35)
                place(track, hat, position, 0.5)
                place(track, hat, position + beat // 2, 0.5)
            if p["chords"] is not None:
                track += progression(rate, p["chords"], frames, 0.07)
    elif kind == "chords":
        frames, _ = total_frames(p, None, 16.0)
        track = progression(rate, p["key"], frames, 0.15)
    elif kind == "scale":
        track = scale_track(rate, p["key"])
        frames = len(track)
    elif kind == "sine":
        frames, _ = total_frames(p, None, 5.0)
        track = tone(rate, p["freq"], frames, 10 ** (p["level"] / 20.0))
    elif kind == "noise":
        frames, _ = total_frames(p, None, 5.0)
        noise = np.random.default_rng(p["seed"]).uniform(-1.0, 1.0, frames)
        track = noise * (10 ** (p["level"] / 20.0) / np.max(np.abs(noise)))
    elif kind == "silence":
        frames, _ = total_frames(p, None, 5.0)
        track = np.zeros(frames)
    else:
        raise SystemExit(f"media_fixtures: unknown kind '{kind}'")
    if p["floor"]:
        track += sox_voice(rate, frames, ["pinknoise", "gain", "-50"])[:frames]
    return rate, p["channels"], track


def write_wav(path, rate, channels, track):
    samples = np.clip(np.round(track * 32767.0), -32768, 32767).astype("<i2")
    interleaved = np.repeat(samples[:, None], channels, axis=1)
    with wave.open(path, "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(interleaved.tobytes())


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        print(__doc__)
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    rate, channels, track = make(argv[1])
    # Written next to the target and renamed, so parallel tests never read half a file.
    directory = os.path.dirname(os.path.abspath(argv[2]))
    os.makedirs(directory, exist_ok=True)
    handle, temporary = tempfile.mkstemp(suffix=".wav", dir=directory)
    os.close(handle)
    write_wav(temporary, rate, channels, track)
    os.replace(temporary, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
