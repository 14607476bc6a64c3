#!/usr/bin/env python3
"""Audio fixtures of the media tests, made by sox, ffmpeg, lame and openssl, and a numpy
model of the PCM readers' conversion.

  media_fixtures.py make DIR NAME...   make the named fixtures in DIR (those
                                       missing); each is written under a
                                       temporary name and linked in place, so
                                       parallel test processes never see half
                                       a file, and the first one made stays;
                                       an HLS fixture is a folder
  media_fixtures.py list               the fixture names, one a line
  media_fixtures.py model IN OUT       the interleaved stereo s16le frames that
                                       the readers' formulas give for the WAV,
                                       AIFF or AIFC file IN

Besides the named recipes, `make` takes the music fixtures of the analysis
tests by a name that describes them, KIND:PARAM=VALUE,...wav, for example
"drums:bpm=120,seconds=40,rate=48000,chords=3.wav" (see MUSIC_KINDS).

Exit status 77 when a tool a fixture needs (or numpy, for the model) is missing.
"""
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

SECONDS = "0.5"
RATE = "44100"


def sox_noise(channels, bits, encoding="signed-integer", kind="wav", seconds=SECONDS):
    # Full-scale white noise, clipped samples included; -R seeds the generator,
    # so every run makes the same file.
    return [["sox", "-R", "-D", "-n", "-r", RATE, "-c", str(channels), "-b", str(bits), "-e", encoding,
             "-t", kind, "{out}", "synth", seconds, "whitenoise"]]


def ffmpeg_noise(codec, fmt, channels=2):
    return [["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
             f"anoisesrc=d={SECONDS}:c=white:r={RATE}:a=1:seed=7",
             "-ac", str(channels), "-c:a", codec, "-f", fmt, "-y", "{out}"]]


def lame_tone(seconds=SECONDS, options=("-b", "128")):
    return [["sox", "-D", "-n", "-r", RATE, "-c", "2", "-b", "16", "{tmp}.wav", "synth", seconds, "sine", "440"],
            ["lame", "--quiet", *options, "{tmp}.wav", "{out}"]]


def ffmpeg_tone(seconds, codec, fmt):
    return [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"sine=f=440:d={seconds}:r={RATE}", "-ac", "2",
             "-c:a", codec, "-f", fmt, "-y", "{out}"]]


# The compressed fixtures start from 3 s of a 440 Hz tone on the left and 660 Hz
# on the right, 44.1 kHz.
def lr_wav():
    return ["sox", "-D", "-n", "-r", RATE, "-c", "2", "-b", "16", "{tmp}-lr.wav", "synth", "3", "sine", "440",
            "sine", "660"]


def lame_lr(*options):
    return [lr_wav(), ["lame", "--quiet", *options, "{tmp}-lr.wav", "{out}"]]


def cover_png():
    # A small deterministic picture: the same bytes on every run.
    return ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=1:duration=1", "-frames:v", "1",
            "-f", "image2", "-c:v", "png", "-y", "{tmp}.png"]


def ffmpeg_tagged_mp3(version):
    # ID3v2.3 or 2.4 as ffmpeg writes them, with a cover picture (APIC).
    return [lr_wav(), cover_png(),
            ["ffmpeg", "-v", "error", "-i", "{tmp}-lr.wav", "-i", "{tmp}.png", "-map", "0", "-map", "1",
             "-c:a", "libmp3lame", "-b:a", "128k", "-c:v", "copy", "-disposition:v", "attached_pic",
             "-id3v2_version", str(version), "-metadata", "title=Quarry Caf\u00e9",
             "-metadata", "artist=Stone Mason", "-metadata", "album=Tests in Stone", "-metadata", "track=5/12",
             "-metadata", "TBPM=120", "-f", "mp3", "-y", "{out}"]]


RECIPES = {
    # Decoded.
    "sox_s16_stereo.wav": sox_noise(2, 16),
    "sox_s16_mono.wav": sox_noise(1, 16),
    "sox_s24_stereo.wav": sox_noise(2, 24),
    "sox_s32_stereo.wav": sox_noise(2, 32),
    "sox_f32_stereo.wav": sox_noise(2, 32, "floating-point"),
    "ffmpeg_f32_stereo.wav": ffmpeg_noise("pcm_f32le", "wav"),
    "sox_s16_stereo.aiff": sox_noise(2, 16, kind="aiff"),
    "sox_s24_stereo.aiff": sox_noise(2, 24, kind="aiff"),
    "sox_s32_stereo.aiff": sox_noise(2, 32, kind="aiff"),
    "sox_s24_mono.aiff": sox_noise(1, 24, kind="aiff"),
    "sox_none.aifc": sox_noise(2, 16, kind="aifc"),
    "ffmpeg_sowt.aifc": ffmpeg_noise("pcm_s16le", "aiff"),
    # Refused.
    "sox_u8.wav": sox_noise(2, 8, "unsigned-integer"),
    "sox_s8.aiff": sox_noise(2, 8, kind="aiff"),
    "sox_3ch.wav": sox_noise(3, 16),
    "ffmpeg_f64.wav": ffmpeg_noise("pcm_f64le", "wav"),
    "ffmpeg_adpcm.wav": ffmpeg_noise("adpcm_ms", "wav"),
    "ffmpeg_fl32.aifc": ffmpeg_noise("pcm_f32be", "aiff"),
    # Formats whose readers come later.
    "ffmpeg_mp3.wav": [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"sine=d={SECONDS}:r={RATE}",
                        "-c:a", "libmp3lame", "-f", "wav", "-y", "{out}"]],
    "ffmpeg.m4a": [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"sine=d={SECONDS}:r={RATE}",
                    "-c:a", "aac", "-f", "mp4", "-y", "{out}"]],
    "lame.mp3": lame_tone(),
    # Three-second files served over HTTP by the network tests.
    "sox_s16_stereo_3s.wav": sox_noise(2, 16, seconds="3"),
    "sox_s24_stereo_3s.wav": sox_noise(2, 24, seconds="3"),
    "sox_s16_stereo_3s.aiff": sox_noise(2, 16, kind="aiff", seconds="3"),
    "sox_s24_stereo_3s.aiff": sox_noise(2, 24, kind="aiff", seconds="3"),
    "lame_cbr_id3_3s.mp3": lame_tone("3", ("-b", "128", "--add-id3v2", "--tt", "Quarrytone")),
    "lame_vbr_id3_3s.mp3": lame_tone("3", ("-V", "2", "--add-id3v2", "--tt", "Quarrytone")),
    "ffmpeg_3s.aac": ffmpeg_tone("3", "aac", "adts"),
    "ffmpeg_3s.m4a": ffmpeg_tone("3", "aac", "mp4"),
    # MP3 (3 s, left 440 Hz, right 660 Hz).
    "cbr.mp3": lame_lr("-b", "128"),
    "cbr_t.mp3": lame_lr("-b", "128", "-t"),
    "vbr.mp3": lame_lr("-V", "2"),
    "mono.mp3": lame_lr("-b", "128", "-m", "m"),
    "crc.mp3": lame_lr("-b", "128", "-p"),
    "r32.mp3": lame_lr("-b", "128", "--resample", "32"),
    "r48.mp3": lame_lr("-b", "128", "--resample", "48"),
    "mpeg2.mp3": lame_lr("-b", "64", "--resample", "22.05"),
    "layer2.mp3": [lr_wav(), ["ffmpeg", "-v", "error", "-i", "{tmp}-lr.wav", "-c:a", "mp2", "-f", "mp2", "-y", "{out}"]],
    "mp3in.wav": [lr_wav(), ["ffmpeg", "-v", "error", "-i", "{tmp}-lr.wav", "-c:a", "libmp3lame", "-f", "wav", "-y",
                             "{out}"]],
    # MP3 tags.
    "tagged_v23.mp3": ffmpeg_tagged_mp3(3),
    "tagged_v24.mp3": ffmpeg_tagged_mp3(4),
    "lame_v1.mp3": lame_lr("-b", "128", "--id3v1-only", "--tt", "Quarry Title", "--ta", "Stone Mason",
                           "--tl", "Tests in Stone", "--tc", "hewn by lame", "--tn", "7"),
    "lame_v2.mp3": lame_lr("-V", "2", "--add-id3v2", "--tt", "Quarry Title", "--ta", "Stone Mason",
                           "--tl", "Tests in Stone", "--tn", "7"),
}


# ---------------------------------------------------------------- HLS folders
# An HLS fixture is a folder of playlists and segments. The sources are 13 s of
# stereo with different left and right channels (440 Hz and 660 Hz sines mixed
# with plucks); the live folder holds 30 segments of 1 s, segment k a tone of
# 300 + 50 k Hz, cut by ffmpeg with -hls_time 1.

KEY_HEX = "000102030405060708090a0b0c0d0e0f"
EXPLICIT_IV = "0x8899aabbccddeeff0011223344556677"


def run_in(cmd, cwd):
    done = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {done.stderr.decode(errors='replace')}")


def hls_source(folder, rate):
    """src<rate>.wav in folder: tones with plucks, L != R."""
    name = f"src{rate}.wav"
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        run_in(["sox", "-D", "-n", "-r", str(rate), "-c", "2", "-b", "16", "tone.wav", "synth", "13",
                "sine", "440", "sine", "660", "vol", "0.4"], folder)
        run_in(["sox", "-D", "-n", "-r", str(rate), "-c", "2", "-b", "16", "pluck.wav", "synth", "13",
                "pluck", "C4", "pluck", "E5", "vol", "0.4"], folder)
        run_in(["sox", "-D", "-m", "tone.wav", "pluck.wav", name], folder)
        os.unlink(os.path.join(folder, "tone.wav"))
        os.unlink(os.path.join(folder, "pluck.wav"))
    return name


def hls_segments(folder, src, codec_args, playlist="index.m3u8", segments="a_%03d.ts", extra=()):
    run_in(["ffmpeg", "-v", "error", "-i", src] + list(codec_args) +
        ["-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod"] + list(extra) +
        ["-hls_segment_filename", segments, playlist], folder)


AAC128 = ["-c:a", "aac", "-b:a", "128k"]


def hls_aac44(folder):
    hls_segments(folder, hls_source(folder, 44100), AAC128)


def hls_aac48(folder):
    hls_segments(folder, hls_source(folder, 48000), AAC128)


def hls_mp3(folder):
    hls_segments(folder, hls_source(folder, 44100), ["-c:a", "libmp3lame", "-b:a", "128k"])


def hls_mp3_48(folder):
    hls_segments(folder, hls_source(folder, 48000), ["-c:a", "libmp3lame", "-b:a", "128k"])


def hls_single(folder):
    hls_segments(folder, hls_source(folder, 44100), AAC128, segments="all.ts", extra=["-hls_flags", "single_file"])


def hls_key(folder):
    """Encrypted by ffmpeg with an explicit IV; clear_NNN.ts are openssl's
    decryption of each segment."""
    with open(os.path.join(folder, "key.bin"), "wb") as f:
        f.write(bytes.fromhex(KEY_HEX))
    with open(os.path.join(folder, "keyinfo"), "w") as f:
        f.write(f"key.bin\n{os.path.join(folder, 'key.bin')}\n{EXPLICIT_IV[2:]}\n")
    hls_segments(folder, hls_source(folder, 44100), AAC128, extra=["-hls_key_info_file", "keyinfo"])
    for name in sorted(os.listdir(folder)):
        if name.startswith("a_") and name.endswith(".ts"):
            run_in(["openssl", "aes-128-cbc", "-d", "-K", KEY_HEX, "-iv", EXPLICIT_IV[2:],
                 "-in", name, "-out", "clear_" + name[2:]], folder)


def hls_default_iv(folder):
    """Clear segments numbered from 7, each encrypted by openssl with its
    sequence number as the IV; the playlist's key tag has no IV."""
    with open(os.path.join(folder, "key.bin"), "wb") as f:
        f.write(bytes.fromhex(KEY_HEX))
    hls_segments(folder, hls_source(folder, 44100), AAC128, playlist="clear.m3u8", segments="clear_%03d.ts",
        extra=["-start_number", "7"])
    lines = open(os.path.join(folder, "clear.m3u8")).read().splitlines()
    out = []
    keyed = False
    for line in lines:
        if line.startswith("#EXTINF") and not keyed:
            out.append('#EXT-X-KEY:METHOD=AES-128,URI="key.bin"')
            keyed = True
        if line.startswith("clear_"):
            number = int(line[6:9])
            run_in(["openssl", "aes-128-cbc", "-K", KEY_HEX, "-iv", "%032x" % number,
                 "-in", line, "-out", "a_%03d.ts" % number], folder)
            line = "a_%03d.ts" % number
        out.append(line)
    with open(os.path.join(folder, "index.m3u8"), "w") as f:
        f.write("\n".join(out) + "\n")


def hls_master(folder):
    """Three variants: AAC 128k, AAC 64k, MP3 96k."""
    run_in(["ffmpeg", "-v", "error", "-i", hls_source(folder, 44100), "-map", "0:a", "-map", "0:a", "-map", "0:a",
         "-c:a:0", "aac", "-b:a:0", "128k", "-c:a:1", "aac", "-b:a:1", "64k",
         "-c:a:2", "libmp3lame", "-b:a:2", "96k", "-var_stream_map", "a:0 a:1 a:2",
         "-master_pl_name", "master.m3u8", "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
         "-hls_segment_filename", "v%v_%03d.ts", "v%v.m3u8"], folder)


def hls_renditions(folder):
    run_in(["ffmpeg", "-v", "error", "-i", hls_source(folder, 44100), "-map", "0:a", "-map", "0:a",
         "-c:a:0", "aac", "-b:a:0", "128k", "-c:a:1", "aac", "-b:a:1", "64k",
         "-var_stream_map", "a:0,agroup:aud,default:yes a:1,agroup:aud",
         "-master_pl_name", "master.m3u8", "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
         "-hls_segment_filename", "v%v_%03d.ts", "v%v.m3u8"], folder)


def hls_switch(folder):
    """Four variants for switching: AAC 128k, AAC 64k, MP3 96k, AAC 22.05 kHz."""
    run_in(["ffmpeg", "-v", "error", "-i", hls_source(folder, 44100), "-map", "0:a", "-map", "0:a", "-map", "0:a",
         "-map", "0:a", "-c:a:0", "aac", "-b:a:0", "128k", "-c:a:1", "aac", "-b:a:1", "64k",
         "-c:a:2", "libmp3lame", "-b:a:2", "96k", "-c:a:3", "aac", "-b:a:3", "48k", "-ar:a:3", "22050",
         "-var_stream_map", "a:0 a:1 a:2 a:3",
         "-master_pl_name", "master.m3u8", "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
         "-hls_segment_filename", "v%v_%03d.ts", "v%v.m3u8"], folder)


def hls_live(folder):
    """30 segments of 1 s, segment k a tone of 300 + 50 k Hz (48 kHz AAC); the
    python server lists a sliding window of them."""
    parts = []
    for k in range(30):
        name = f"t{k:02d}.wav"
        run_in(["sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", name, "synth", "1",
             "sine", str(300 + 50 * k), "vol", "0.5"], folder)
        parts.append(name)
    run_in(["sox", "-D"] + parts + ["src.wav"], folder)
    for name in parts:
        os.unlink(os.path.join(folder, name))
    run_in(["ffmpeg", "-v", "error", "-i", "src.wav", "-c:a", "aac", "-b:a", "128k", "-f", "hls",
         "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename", "s_%03d.ts", "all.m3u8"],
        folder)


def hls_adts_frames(data):
    """The byte offsets of the ADTS frames of a whole ADTS stream."""
    offsets = []
    p = 0
    while p + 7 <= len(data):
        if data[p] != 0xFF or (data[p + 1] & 0xF6) != 0xF0:
            raise ValueError("not an ADTS stream")
        length = ((data[p + 3] & 3) << 11) | (data[p + 4] << 3) | (data[p + 5] >> 5)
        offsets.append(p)
        p += length
    return offsets


def hls_id3_tag(size):
    """An ID3v2.4 tag whose size field says `size` (syncsafe): 10 + size bytes."""
    # one frame, with a syncsafe size of size - 10, filling the tag
    frame_size = size - 10
    syncsafe = bytes([(frame_size >> 21) & 0x7F, (frame_size >> 14) & 0x7F, (frame_size >> 7) & 0x7F,
                      frame_size & 0x7F])
    body = b"TXXX" + syncsafe + b"\x00\x00" + b"\x03" + b"x" * (frame_size - 1)
    header = b"ID3\x04\x00\x00" + bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F,
                                         size & 0x7F])
    return header + body


def hls_adts(folder):
    """Raw ADTS segments of about 4 s cut at frame boundaries: index.m3u8
    (plain) and id3.m3u8 (each segment behind a 100-byte ID3 tag)."""
    run_in(["ffmpeg", "-v", "error", "-i", hls_source(folder, 44100)] + AAC128 + ["-f", "adts", "all.aac"], folder)
    data = open(os.path.join(folder, "all.aac"), "rb").read()
    offsets = hls_adts_frames(data) + [len(data)]
    per = 172  # frames of 1024 at 44.1 kHz: about 4 s
    playlists = {"index.m3u8": ("p", b""), "id3.m3u8": ("i", hls_id3_tag(100))}
    for playlist, (prefix, tag) in playlists.items():
        lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:4", "#EXT-X-MEDIA-SEQUENCE:0",
                 "#EXT-X-PLAYLIST-TYPE:VOD"]
        n = 0
        for first in range(0, len(offsets) - 1, per):
            last = min(first + per, len(offsets) - 1)
            name = f"{prefix}_{n:03d}.aac"
            with open(os.path.join(folder, name), "wb") as f:
                f.write(tag + data[offsets[first]:offsets[last]])
            lines += [f"#EXTINF:{(last - first) * 1024 / 44100:.6f},", name]
            n += 1
        lines.append("#EXT-X-ENDLIST")
        with open(os.path.join(folder, playlist), "w") as f:
            f.write("\n".join(lines) + "\n")


def hls_click_wav(folder, name, rate, seconds, clicks_ms, tone_tail=0.0):
    """Silence with single-sample clicks (left +, right -) at clicks_ms, and a
    1 kHz tone over the last tone_tail seconds, to the last sample."""
    import numpy as np
    n = int(round(rate * seconds))
    x = np.zeros((n, 2))
    for ms in clicks_ms:
        i = int(round(ms * rate / 1000.0))
        x[i, 0], x[i, 1] = 0.7, -0.6
    if tone_tail > 0:
        t = np.arange(n) / rate
        tail = t >= seconds - tone_tail
        x[tail, 0] += 0.4 * np.sin(2 * np.pi * 1000 * t[tail])
        x[tail, 1] += 0.3 * np.sin(2 * np.pi * 1000 * t[tail])
    with wave.open(os.path.join(folder, name), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((x * 32767).astype("<i2").tobytes())


def hls_cut(folder, sub, src, codec_args, seconds="1", extension="ts"):
    """ffmpeg's HLS cut of src into folder/sub (index.m3u8, s_NNN.ts)."""
    os.makedirs(os.path.join(folder, sub))
    run_in(["ffmpeg", "-v", "error", "-i", os.path.join("..", src)] + list(codec_args) +
           ["-f", "hls", "-hls_time", seconds, "-hls_playlist_type", "vod", "-hls_segment_filename",
            "s_%03d." + extension, "index.m3u8"], os.path.join(folder, sub))


CLICKS_MS = [3, 5, 15, 30, 500, 1000, 2000, 2500]


def hls_starts(folder):
    """Clicks in the first 40 ms: AAC at 44.1 and 48 kHz and MP3 at 44.1 kHz in
    TS (aac44/, aac48/, mp3/), and change/: the first two segments of each, in
    that order, with a discontinuity before the MP3 and before the second AAC
    (each part starts with its clicks)."""
    for rate in (44100, 48000):
        hls_click_wav(folder, f"clicks{rate}.wav", rate, 3.0, CLICKS_MS)
    hls_cut(folder, "aac44", "clicks44100.wav", AAC128)
    hls_cut(folder, "aac48", "clicks48000.wav", AAC128)
    hls_cut(folder, "mp3", "clicks44100.wav", ["-c:a", "libmp3lame", "-b:a", "128k"])
    os.makedirs(os.path.join(folder, "change"))
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:2", "#EXT-X-PLAYLIST-TYPE:VOD"]
    for part, sub in enumerate(("aac44", "mp3", "aac48")):
        listed = open(os.path.join(folder, sub, "index.m3u8")).read().split("\n")
        if part > 0:
            lines.append("#EXT-X-DISCONTINUITY")
        for i, line in enumerate(listed):
            if line in ("s_000.ts", "s_001.ts"):
                name = f"{sub}_{line}"
                shutil.copy(os.path.join(folder, sub, line), os.path.join(folder, "change", name))
                lines += [listed[i - 1], name]
        with open(os.path.join(folder, sub, "two.m3u8"), "w") as f:
            f.write("\n".join(["#EXTM3U", "#EXT-X-TARGETDURATION:2", "#EXT-X-PLAYLIST-TYPE:VOD"] +
                              [l for l in listed if l.startswith("#EXTINF")][:1] + ["s_000.ts"] +
                              [l for l in listed if l.startswith("#EXTINF")][1:2] + ["s_001.ts", "#EXT-X-ENDLIST"]) + "\n")
    lines.append("#EXT-X-ENDLIST")
    with open(os.path.join(folder, "change", "index.m3u8"), "w") as f:
        f.write("\n".join(lines) + "\n")


def hls_raw(folder):
    """Raw segments of 6 s of a steady tone (440 Hz left, 660 Hz right) cut by
    ffmpeg's segment muxer every 2 s: MP3 (each behind an ID3 tag and an Info
    frame) and ADTS, at 44.1 and 48 kHz (mp3_44/, mp3_48/, adts_44/, adts_48/)."""
    for rate in (44100, 48000):
        run_in(["sox", "-D", "-n", "-r", str(rate), "-c", "2", "-b", "16", f"tone{rate}.wav", "synth", "6",
                "sine", "440", "sine", "660", "vol", "0.5"], folder)
        for kind, codec, fmt in (("mp3", ["-c:a", "libmp3lame", "-b:a", "128k"], "mp3"), ("adts", AAC128, "adts")):
            sub = f"{kind}_{rate // 1000}"
            os.makedirs(os.path.join(folder, sub))
            run_in(["ffmpeg", "-v", "error", "-i", os.path.join("..", f"tone{rate}.wav")] + codec +
                   ["-f", "segment", "-segment_time", "2", "-segment_format", fmt, "-segment_list", "index.m3u8",
                    "-segment_list_type", "m3u8", "s_%03d." + ("mp3" if kind == "mp3" else "aac")],
                   os.path.join(folder, sub))


LOW_RATES = ((8000, 60), (16000, 150), (22050, 150), (24000, 150))


def hls_low(folder):
    """AAC-LC at 8, 16, 22.05 and 24 kHz in TS (r<RATE>_full/, r<RATE>_padded/):
    clicks at 5, 15, 30, 500 and 1000 ms and a 1 kHz tone over the last second
    to the last sample; a whole number of AAC frames long (a full last frame),
    or 500 samples more."""
    for rate, frames in LOW_RATES:
        for kind, extra in (("full", 0), ("padded", 500)):
            name = f"r{rate}_{kind}.wav"
            hls_click_wav(folder, name, rate, (frames * 1024 + extra) / rate, [5, 15, 30, 500, 1000], 1.0)
            hls_cut(folder, f"r{rate}_{kind}", name, ["-c:a", "aac", "-b:a", "32k"], seconds="2")


HLS_FOLDERS = {
    "hls_starts": (hls_starts, ["sox", "ffmpeg"]),
    "hls_raw": (hls_raw, ["sox", "ffmpeg"]),
    "hls_low": (hls_low, ["sox", "ffmpeg"]),
    "hls_aac44": (hls_aac44, ["sox", "ffmpeg"]),
    "hls_aac48": (hls_aac48, ["sox", "ffmpeg"]),
    "hls_mp3": (hls_mp3, ["sox", "ffmpeg"]),
    "hls_mp3_48": (hls_mp3_48, ["sox", "ffmpeg"]),
    "hls_single": (hls_single, ["sox", "ffmpeg"]),
    "hls_key": (hls_key, ["sox", "ffmpeg", "openssl"]),
    "hls_default_iv": (hls_default_iv, ["sox", "ffmpeg", "openssl"]),
    "hls_master": (hls_master, ["sox", "ffmpeg"]),
    "hls_renditions": (hls_renditions, ["sox", "ffmpeg"]),
    "hls_switch": (hls_switch, ["sox", "ffmpeg"]),
    "hls_live": (hls_live, ["sox", "ffmpeg"]),
    "hls_adts": (hls_adts, ["sox", "ffmpeg"]),
}



def make_folder(directory, name):
    target = os.path.join(directory, name)
    if os.path.isdir(target):
        return 0
    build, tools = HLS_FOLDERS[name]
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"media_fixtures: {tool} is not installed", file=sys.stderr)
            return 77
    os.makedirs(directory, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="." + name + ".", dir=directory)
    try:
        build(tmp)
        try:
            os.rename(tmp, target)
        except OSError:
            if not os.path.isdir(target):  # another process made it meanwhile otherwise
                raise
        return 0
    except RuntimeError as error:
        print(f"media_fixtures: {error}", file=sys.stderr)
        return 1
    finally:
        if os.path.isdir(tmp):
            shutil.rmtree(tmp)
# ---- AAC, four-stem and QuickTime fixtures ----------------------------------
# The AAC files carry the same tones (left 440 Hz, right 660 Hz) from ffmpeg's
# own generators; the edits that no tool makes are python steps (callables).

def aac_lr(out="{out}", fmt="mp4", seconds=3, rate=RATE, *options):
    # Without perceptual noise substitution: its noise comes from a generator that
    # runs through the whole stream, so a decoder restarted by a seek draws other
    # noise (1 LSB here) and no seek could equal the linear decode bit for bit.
    return ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"sine=f=440:d={seconds}:r={rate}",
            "-f", "lavfi", "-i", f"sine=f=660:d={seconds}:r={rate}", "-filter_complex", "amerge=inputs=2",
            "-c:a", "aac", "-b:a", "128k", "-aac_pns", "0", *options, "-f", fmt, "-y", out]


def mp4_boxes(data, start, end):
    """(type, offset, size) of the boxes from start to end."""
    p = start
    while p + 8 <= end:
        size, kind = struct.unpack(">I4s", data[p:p + 8])
        if size < 8:
            break
        yield kind, p, size
        p += size


def mp4_box(data, path, start=0, end=None):
    """(offset, size) of the box at a path such as [b"moov", b"udta"]."""
    end = len(data) if end is None else end
    for kind, p, size in mp4_boxes(data, start, end):
        if kind == path[0]:
            if len(path) == 1:
                return p, size
            inner = p + 8 + (4 if kind == b"meta" and data[p + 8:p + 12] == b"\0\0\0\0" else 0)
            return mp4_box(data, path[1:], inner, p + size)
    raise ValueError(f"no box {path}")


def mp4_resize(data, path, delta):
    """data with the size fields of every box along path changed by delta."""
    data = bytearray(data)
    for depth in range(1, len(path) + 1):
        p, size = mp4_box(data, path[:depth])
        data[p:p + 4] = struct.pack(">I", size + delta)
    return bytes(data)


def moov_last(data):
    p, size = mp4_box(data, [b"moov"])
    assert p + size == len(data), "moov is not the last box: an edit would move the chunk offsets"
    return p, size


def edit(function):
    """A recipe step that rewrites {tmp}-src.* into {out} with function(bytes)."""
    def step(out, tmp):
        src = next(name for name in (tmp + "-src.m4a", tmp + "-src.mov", tmp + "-src.aac") if os.path.exists(name))
        with open(src, "rb") as f:
            data = f.read()
        with open(out, "wb") as f:
            f.write(function(data))
    return step


def mvhd_version1(data):
    # The movie header rewritten as version 1 (64-bit times, zero), same scale.
    moov_last(data)
    p, size = mp4_box(data, [b"moov", b"mvhd"])
    body = data[p + 8:p + size]
    scale, duration = struct.unpack(">II", body[12:20])
    new = bytes([1, 0, 0, 0]) + bytes(16) + struct.pack(">IQ", scale, duration) + body[20:]
    box = struct.pack(">I", len(new) + 8) + b"mvhd" + new
    data = data[:p] + box + data[p + size:]
    return mp4_resize(data, [b"moov"], len(box) - size)


def leading_id3(data):
    # An ID3v2.4 tag with a title in front of the ADTS frames.
    text = b"\x03Quarry ADTS"
    frame = b"TIT2" + struct.pack(">I", len(text)) + b"\0\0" + text
    size = len(frame) + 20
    syncsafe = bytes([(size >> 21) & 127, (size >> 14) & 127, (size >> 7) & 127, size & 127])
    return b"ID3\x04\x00\x00" + syncsafe + frame + bytes(20) + data


STEMS_JSON = {
    "stems": [{"name": "Drums", "color": "#E83F3F"}, {"name": "Bass", "color": "#3FA6E8"},
              {"name": "Synths", "color": "#5AE83F"}, {"name": "Vocals", "color": "#E8D33F"}],
    "mastering_dsp": {
        "compressor": {"enabled": True, "ratio": 3, "output_gain": 0.5, "release": 0.3, "attack": 0.001,
                       "input_gain": 0.5, "threshold": -12.5, "hp_cutoff": 300, "dry_wet": 100},
        "limiter": {"enabled": True, "release": 0.05, "threshold": -1, "ceiling": -0.3}},
    "version": 1,
}


def stems_text():
    return json.dumps(STEMS_JSON, separators=(",", ":")).encode()


def append_stem_atom(data):
    # udta{stem{JSON}} at the end of "moov", which ends the file.
    moov_last(data)
    text = stems_text()
    assert len(text) < 4096 - 8
    stem = struct.pack(">I", len(text) + 8) + b"stem" + text
    udta = struct.pack(">I", len(stem) + 8) + b"udta" + stem
    return mp4_resize(data + udta, [b"moov"], len(udta))


def plain_meta(data):
    # The QuickTime form: "meta" without version and flags.
    moov_last(data)
    p, size = mp4_box(data, [b"moov", b"udta", b"meta"])
    assert data[p + 8:p + 12] == b"\0\0\0\0"
    data = data[:p + 8] + data[p + 12:]
    data = bytearray(data)
    data[p:p + 4] = struct.pack(">I", size - 4)
    return mp4_resize(bytes(data), [b"moov", b"udta"], -4)


def stems_m4a():
    inputs = []
    for k in range(5):
        inputs += ["-f", "lavfi", "-i", f"sine=f={220 + 110 * k}:d=1:r=44100"]
    maps = []
    for k in range(5):
        maps += ["-map", str(k)]
    return [["ffmpeg", "-v", "error", *inputs, *maps, "-ac", "2", "-c:a", "aac", "-b:a", "32k", "-f", "mp4", "-y",
             "{tmp}-src.m4a"], edit(append_stem_atom)]


def qt_mov(out):
    return [lr_wav(), ["ffmpeg", "-v", "error", "-i", "{tmp}-lr.wav", "-c:a", "libmp3lame", "-b:a", "128k",
                       "-f", "mov", "-movflags", "use_metadata_tags",
                       "-metadata", "com.apple.quicktime.artist=Art",
                       "-metadata", "com.apple.quicktime.displayname=Ttl", "-y", out]]


AAC_RECIPES = {
    "s.m4a": [aac_lr()],
    "s_faststart.m4a": [aac_lr("{out}", "mp4", 3, RATE, "-movflags", "+faststart")],
    "s.aac": [aac_lr(fmt="adts")],
    "copy.aac": [aac_lr("{tmp}-src.m4a"),
                 ["ffmpeg", "-v", "error", "-i", "{tmp}-src.m4a", "-c", "copy", "-f", "adts", "-y", "{out}"]],
    "mono22.aac": [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=3", "-ac", "1", "-ar", "22050",
                    "-c:a", "aac", "-b:a", "64k", "-f", "adts", "-y", "{out}"]],
    "s48.m4a": [aac_lr(rate=48000)],
    "s48.aac": [aac_lr(fmt="adts", rate=48000)],
    "long20.aac": [aac_lr(fmt="adts", seconds=20)],
    "alac.m4a": [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=1", "-ac", "2", "-c:a", "alac",
                  "-f", "mp4", "-y", "{out}"]],
    "video.mp4": [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=s=16x16:r=50:d=3",
                   "-f", "lavfi", "-i", "sine=f=440:d=3", "-f", "lavfi", "-i", "sine=f=660:d=3",
                   "-filter_complex", "[1:a][2:a]amerge=inputs=2[a]", "-map", "0:v", "-map", "[a]",
                   "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "128k", "-aac_pns", "0", "-f", "mp4", "-y", "{out}"]],
    "itunes.m4a": [lr_wav(), cover_png(),
                   ["ffmpeg", "-v", "error", "-i", "{tmp}-lr.wav", "-i", "{tmp}.png", "-map", "0", "-map", "1",
                    "-c:a", "aac", "-b:a", "128k", "-aac_pns", "0", "-c:v", "copy", "-disposition:v", "attached_pic",
                    "-metadata", "title=Quarry Caf\u00e9", "-metadata", "artist=Stone Mason",
                    "-metadata", "album=Tests in Stone", "-metadata", "comment=hewn by ffmpeg",
                    "-metadata", "genre=Rockfall", "-metadata", "track=5/12", "-metadata", "tmpo=120",
                    "-f", "mp4", "-y", "{out}"]],
    "ts44100.m4a": [aac_lr("{out}", "mp4", 3, RATE, "-movie_timescale", "44100")],
    "mvhd1.m4a": [aac_lr("{tmp}-src.m4a"), edit(mvhd_version1)],
    "id3.aac": [aac_lr("{tmp}-src.aac", "adts"), edit(leading_id3)],
    "stems.m4a": stems_m4a(),
    "qt.mov": qt_mov("{out}"),
    "qt_plain.mov": qt_mov("{tmp}-src.mov") + [edit(plain_meta)],
}

RECIPES.update(AAC_RECIPES)

# ---- AAC as encoders write it -------------------------------------------------
# ffmpeg's encoder with its defaults (perceptual noise substitution on), from a
# source that is loud from its first sample (cosines: left 440 Hz, right 660
# Hz, at 0.6 of full scale), so that a silenced head shows; the rates where
# the readers differ (88.2 kHz M4A writes no rate in its sample entry; 22.05
# and 8 kHz LC, which the faad tool plays at twice the rate); chapters (a text
# track of two samples) and a video track with fewer samples than the audio.

def aac_loud(out, fmt, rate, channels, seconds=1, *options):
    expr = "0.6*cos(2*PI*440*t)" if channels == 1 else "0.6*cos(2*PI*440*t)|0.6*cos(2*PI*660*t)"
    return ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"aevalsrc={expr}:s=44100:d={seconds}",
            "-ar", str(rate), "-c:a", "aac", "-b:a", "128k" if rate > 24000 else "48k", *options, "-f", fmt,
            "-y", out]


def chapters_text(out, tmp):
    # Two chapters as an FFMETADATA file.
    with open(tmp + "-src.txt", "w") as f:
        f.write(";FFMETADATA1\n")
        for start, end, title in ((0, 1500, "One"), (1500, 3000, "Two")):
            f.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={start}\nEND={end}\ntitle={title}\n")


ENCODER_RECIPES = {
    "head44.m4a": [aac_loud("{out}", "mp4", 44100, 2)],
    "head44m.aac": [aac_loud("{out}", "adts", 44100, 1)],
    "head48m.m4a": [aac_loud("{out}", "mp4", 48000, 1)],
    "head48.aac": [aac_loud("{out}", "adts", 48000, 2)],
    "head22.aac": [aac_loud("{out}", "adts", 22050, 2)],
    "head8m.aac": [aac_loud("{out}", "adts", 8000, 1)],
    "head22.m4a": [aac_loud("{out}", "mp4", 22050, 2)],
    "r88.m4a": [aac_loud("{out}", "mp4", 88200, 2, 3)],
    "r88.aac": [aac_loud("{tmp}-src.m4a", "mp4", 88200, 2, 3),
                ["ffmpeg", "-v", "error", "-i", "{tmp}-src.m4a", "-c", "copy", "-f", "adts", "-y", "{out}"]],
    "r96.m4a": [aac_loud("{out}", "mp4", 96000, 2, 3)],
    "chapters.m4a": [aac_loud("{tmp}-src.m4a", "mp4", 44100, 2, 3), chapters_text,
                     ["ffmpeg", "-v", "error", "-i", "{tmp}-src.m4a", "-i", "{tmp}-src.txt", "-map_metadata", "1",
                      "-map_chapters", "1", "-c", "copy", "-f", "mp4", "-y", "{out}"]],
    "video5.mp4": [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=s=16x16:r=5:d=3",
                    "-f", "lavfi", "-i", "aevalsrc=0.6*cos(2*PI*440*t)|0.6*cos(2*PI*660*t):s=44100:d=3",
                    "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "128k", "-f", "mp4",
                    "-y", "{out}"]],
}

RECIPES.update(ENCODER_RECIPES)

# ---- Cut files ----------------------------------------------------------------
# Files whose audio ends before the length their header or sample table gives,
# as a copy or a download that broke off leaves them: the first 40 % of 3 s of
# the left/right tones. vbri.mp3 is lame's file with a VBRI frame in place of
# its Info frame (side information zeroed, "VBRI" 32 bytes after the header,
# the same frame count 14 bytes further on).

def first_part(fraction):
    """A recipe step that writes the first `fraction` of {tmp}-src.* to {out}."""
    def step(out, tmp):
        src = glob.glob(tmp + "-src.*")[0]
        with open(src, "rb") as f:
            data = f.read()
        with open(out, "wb") as f:
            f.write(data[:int(len(data) * fraction)])
    return step


def info_to_vbri(data):
    data = bytearray(data)
    at = data.index(b"Info")
    count = struct.unpack(">I", data[at + 8:at + 12])[0]
    frame = at - 36
    data[frame + 4:frame + 120] = bytes(116)
    vbri = b"VBRI" + struct.pack(">HHHII", 1, 0, 75, len(data) - frame, count)
    data[frame + 36:frame + 36 + len(vbri)] = vbri
    return bytes(data)


def vbri_step(src_name):
    def step(out, tmp):
        with open(tmp + src_name, "rb") as f:
            data = info_to_vbri(f.read())
        with open(out, "wb") as f:
            f.write(data)
    return step


def lame_lr_to(out, *options):
    return [lr_wav(), ["lame", "--quiet", *options, "{tmp}-lr.wav", out]]


CUT_RECIPES = {
    "cut40.wav": [["sox", "-D", "-n", "-r", RATE, "-c", "2", "-b", "16", "{tmp}-src.wav", "synth", "3", "sine",
                   "440", "sine", "660"], first_part(0.4)],
    "cut40.aiff": [["sox", "-D", "-n", "-r", RATE, "-c", "2", "-b", "16", "{tmp}-src.aiff", "synth", "3", "sine",
                    "440", "sine", "660"], first_part(0.4)],
    "cut40_info.mp3": lame_lr_to("{tmp}-src.mp3", "-b", "128") + [first_part(0.4)],
    "vbri.mp3": lame_lr_to("{tmp}-info.mp3", "-b", "128") + [vbri_step("-info.mp3")],
    "cut40_vbri.mp3": lame_lr_to("{tmp}-info.mp3", "-b", "128") + [vbri_step("-info.mp3"),
                                                                   lambda out, tmp: os.rename(out, tmp + "-src.mp3"),
                                                                   first_part(0.4)],
    "cut40_faststart.m4a": [aac_lr("{tmp}-src.m4a", "mp4", 3, RATE, "-movflags", "+faststart"), first_part(0.4)],
}

RECIPES.update(CUT_RECIPES)

# ---- Clicks at the AAC rates --------------------------------------------------
# click<R><m|s>.<m4a|aac>: 2.048 s less one sample at R kHz (8, 16, 22 for
# 22.05, 24, 44 for 44.1), silence with a full-scale click 50 ms after the start
# and 1/96 s before the end (at 8 kHz: samples 400 and 16,300 of 16,383),
# positive on the left, negative on the right of a stereo file; encoded by
# ffmpeg with its defaults. Plain AAC-LC at 24 kHz or below decodes at its own
# rate: the clicks come out where ffmpeg's untrimmed decode has them.
CLICK_RATES = {"8": 8000, "16": 16000, "22": 22050, "24": 24000, "44": 44100}


def click_wav(rate, channels):
    def step(out, tmp):
        frames = round(2.048 * rate) - 1
        data = bytearray(frames * channels * 2)
        for at in (rate // 20, frames - rate // 96):
            for c in range(channels):
                struct.pack_into("<h", data, (at * channels + c) * 2, 32767 if c == 0 else -32767)
        with wave.open(tmp + ".wav", "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(bytes(data))
    step.tools = ("ffmpeg",)
    return step


for _tag, _rate in CLICK_RATES.items():
    for _layout, _channels in (("m", 1), ("s", 2)):
        for _ext, _fmt in (("m4a", "mp4"), ("aac", "adts")):
            RECIPES[f"click{_tag}{_layout}.{_ext}"] = [
                click_wav(_rate, _channels),
                ["ffmpeg", "-v", "error", "-i", "{tmp}.wav", "-c:a", "aac", "-f", _fmt, "-y", "{out}"]]


# ---- Damaged MP4 sample tables --------------------------------------------------
# chirp44.m4a, chirp48.m4a: 10 s of a stereo chirp from 200 Hz to 10.2 kHz (the
# right channel a radian ahead), ffmpeg's AAC at 128 kbit/s, all samples in one
# chunk as ffmpeg writes them; chirp3.m4a: its first 3 s at 44.1 kHz;
# chirp44.aac: the same stream as ADTS. chirpNN_c22.m4a: the same file with
# its "stsc"/"stco" rewritten into chunks of 22 samples. BASE-KIND.m4a is BASE
# damaged one way (DAMAGES): an "stsz" entry enlarged to end 1 byte before the
# file's end, bit 24 of an entry flipped, chunk 6's offset past the file's end
# or moved 37 bytes on, bytes inside sample 130 flipped; chirpNN_fs.m4a is
# chirpNN.m4a with "moov" first, and chirpNN_fs-cutP.m4a that file cut P % of
# the way into its audio data.

def chirp(seconds, rate, fmt="mp4", *options):
    expr = "0.5*sin(2*PI*(200*t+500*t*t))|0.5*sin(2*PI*(200*t+500*t*t)+1)"
    return [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"aevalsrc={expr}:s={rate}:d={seconds}",
             "-c:a", "aac", "-b:a", "128k", *options, "-f", fmt, "-y", "{out}"]]


STBL = [b"moov", b"trak", b"mdia", b"minf", b"stbl"]


def sample_table(data):
    """(sizes, stsz entries' offset, chunk offsets, stco entries' offset, samples per chunk)."""
    stsz, _ = mp4_box(data, STBL + [b"stsz"])
    count = struct.unpack(">I", data[stsz + 16:stsz + 20])[0]
    sizes = list(struct.unpack(f">{count}I", data[stsz + 20:stsz + 20 + 4 * count]))
    stco, _ = mp4_box(data, STBL + [b"stco"])
    chunks = struct.unpack(">I", data[stco + 12:stco + 16])[0]
    offsets = list(struct.unpack(f">{chunks}I", data[stco + 16:stco + 16 + 4 * chunks]))
    stsc, _ = mp4_box(data, STBL + [b"stsc"])
    pairs = struct.unpack(">I", data[stsc + 12:stsc + 16])[0]
    entries = [struct.unpack(">III", data[stsc + 16 + 12 * i:stsc + 28 + 12 * i]) for i in range(pairs)]
    per_chunk = []
    for c in range(chunks):
        per_chunk.append(next(e[1] for e in reversed(entries) if e[0] <= c + 1))
    return sizes, stsz + 20, offsets, stco + 16, per_chunk


def sample_offsets(data):
    sizes, _, offsets, _, per_chunk = sample_table(data)
    out, n = [], 0
    for offset, count in zip(offsets, per_chunk):
        for _ in range(count):
            if n < len(sizes):
                out.append(offset)
                offset += sizes[n]
                n += 1
    return out


def rechunk(data, per=22):
    """One chunk rewritten as chunks of `per` samples ("moov" last: no offset moves)."""
    moov_last(data)
    sizes, _, offsets, _, _ = sample_table(data)
    assert len(offsets) == 1
    starts, p = [], offsets[0]
    for i, size in enumerate(sizes):
        if i % per == 0:
            starts.append(p)
        p += size
    full, rest = divmod(len(sizes), per)
    entries = [(1, per, 1)] + ([(full + 1, rest, 1)] if rest else [])
    stsc = struct.pack(">I4sII", 16 + 12 * len(entries), b"stsc", 0, len(entries)) + \
        b"".join(struct.pack(">III", *e) for e in entries)
    stco = struct.pack(">I4sII", 16 + 4 * len(starts), b"stco", 0, len(starts)) + \
        b"".join(struct.pack(">I", o) for o in starts)
    for name, box_bytes in ((b"stsc", stsc), (b"stco", stco)):
        p, size = mp4_box(data, STBL + [name])
        data = mp4_resize(data[:p] + box_bytes + data[p + size:], STBL, len(box_bytes) - size)
    return data


def damage(data, kind):
    data = bytearray(data)
    sizes, stsz, offsets, stco, _ = sample_table(data)
    at = sample_offsets(data)
    if kind == "enlarge":
        struct.pack_into(">I", data, stsz + 4 * 60, len(data) - 1 - at[60])
    elif kind == "flip24":
        struct.pack_into(">I", data, stsz + 4 * 130, sizes[130] ^ (1 << 24))
    elif kind == "copast":
        struct.pack_into(">I", data, stco + 4 * 6, len(data) + 1000)
    elif kind == "comove":
        struct.pack_into(">I", data, stco + 4 * 6, offsets[6] + 37)
    elif kind == "frame":
        for k in range(3, min(sizes[130], 60)):
            data[at[130] + k] ^= 0x5A
    elif kind.startswith("cut"):
        mdat, _ = mp4_box(data, [b"mdat"])
        end = at[-1] + sizes[-1]
        data = data[:mdat + 8 + int(int(kind[3:]) / 100 * (end - mdat - 8))]
    return bytes(data)


def adts_damage(data):
    """Bytes flipped inside ADTS frame 130's payload."""
    data = bytearray(data)
    p = hls_adts_frames(bytes(data))[130]
    for k in range(10, 60):
        data[p + k] ^= 0x5A
    return bytes(data)


def derived(base, function):
    def step(out, tmp):
        folder = os.path.dirname(os.path.abspath(out))
        if make(folder, base) != 0:
            raise RuntimeError(f"cannot make {base}")
        with open(os.path.join(folder, base), "rb") as f:
            data = f.read()
        with open(out, "wb") as f:
            f.write(function(data))
    step.tools = ("ffmpeg",)
    return [step]


DAMAGES = ("enlarge", "flip24", "copast", "comove", "frame")
DAMAGED_RECIPES = {
    "chirp44.m4a": chirp(10, 44100),
    "chirp48.m4a": chirp(10, 48000),
    "chirp3.m4a": chirp(3, 44100),
    "chirp44.aac": chirp(10, 44100, "adts"),
    "chirp44_fs.m4a": chirp(10, 44100, "mp4", "-movflags", "+faststart"),
    "chirp48_fs.m4a": chirp(10, 48000, "mp4", "-movflags", "+faststart"),
    "chirp44-frame.aac": derived("chirp44.aac", adts_damage),
    "chirp44_c22.m4a": derived("chirp44.m4a", rechunk),
    "chirp48_c22.m4a": derived("chirp48.m4a", rechunk),
}
for _base in ("chirp44", "chirp48", "chirp3", "chirp44_c22", "chirp48_c22"):
    for _kind in DAMAGES:
        if _kind in ("copast", "comove") and "_c22" not in _base:
            continue  # one chunk: its offset is the whole file's
        DAMAGED_RECIPES[f"{_base}-{_kind}.m4a"] = derived(
            _base + ".m4a", lambda data, kind=_kind: damage(data, kind))
for _base in ("chirp44_fs", "chirp48_fs"):
    for _kind in ("cut30", "cut70"):
        DAMAGED_RECIPES[f"{_base}-{_kind}.m4a"] = derived(_base + ".m4a", lambda data, kind=_kind: damage(data, kind))

RECIPES.update(DAMAGED_RECIPES)


# ---- Damaged table entries and counts ---------------------------------------------
# Layouts of the 10 s chirp: chirp44_fs.m4a (one chunk, "moov" first, as
# ffmpeg's faststart writes it), chirpm44_fs.m4a (the same in mono),
# chirp44_cN.m4a (chunks of N samples), chirp44_co64.m4a (chunks of 13 whose
# offsets are a "co64"); chirp3_fs.m4a and chirp3_c7.m4a the same of the 3 s
# chirp. LAYOUT-tDAMAGE.m4a is one of them with one table
# damaged (table_damage):
#   szKpD / szKmD   "stsz" entry K plus / minus D bytes
#   nBOXp1 / nBOXm1 the entry count of BOX (stsz, stco, co64, stsc, stts) plus / minus 1
#   dtK             the high byte of "stts" entry K's delta set (0x5A)
#   fcX             "stsc" entry 0's first chunk X (hexadecimal)
#   so              "stsc" entries 0 and 1 swapped (their first chunks fall)
# and several of them joined by "+". Made by name (any K, D, X), like the
# music fixtures.

def chirp_mono(seconds, rate, *options):
    expr = "0.5*sin(2*PI*(200*t+500*t*t))"
    return [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"aevalsrc={expr}:s={rate}:d={seconds}",
             "-c:a", "aac", "-b:a", "96k", *options, "-f", "mp4", "-y", "{out}"]]


def box_entries(data, name):
    """(offset of the entry count, entry size) of the sample table box `name`."""
    p, _ = mp4_box(data, STBL + [name])
    return p + 12, {b"stsz": 4, b"stco": 4, b"co64": 8, b"stsc": 12, b"stts": 8}[name]


def to_co64(data):
    """The "stco" rewritten as a "co64" ("moov" last: no offset moves)."""
    moov_last(data)
    p, size = mp4_box(data, STBL + [b"stco"])
    count = struct.unpack(">I", data[p + 12:p + 16])[0]
    offsets = struct.unpack(f">{count}I", data[p + 16:p + 16 + 4 * count])
    box = struct.pack(">I4sII", 16 + 8 * count, b"co64", 0, count) + b"".join(struct.pack(">Q", o) for o in offsets)
    return mp4_resize(data[:p] + box + data[p + size:], STBL, len(box) - size)


def table_damage(data, kind):
    data = bytearray(data)
    import re
    m = re.fullmatch(r"sz(\d+)([pm])(\d+)", kind)
    if m:
        at, _ = box_entries(data, b"stsz")
        k, d = int(m.group(1)), int(m.group(3)) * (1 if m.group(2) == "p" else -1)
        p = at + 8 + 4 * k
        struct.pack_into(">I", data, p, (struct.unpack(">I", data[p:p + 4])[0] + d) & 0xFFFFFFFF)
        return bytes(data)
    m = re.fullmatch(r"n(stsz|stco|co64|stsc|stts)([pm])1", kind)
    if m:
        at, _ = box_entries(data, m.group(1).encode())
        if m.group(1) == "stsz":
            at += 4
        count = struct.unpack(">I", data[at:at + 4])[0]
        struct.pack_into(">I", data, at, count + (1 if m.group(2) == "p" else -1))
        return bytes(data)
    m = re.fullmatch(r"dt(\d+)", kind)
    if m:
        at, _ = box_entries(data, b"stts")
        p = at + 4 + 8 * int(m.group(1)) + 4
        data[p] = 0x5A
        return bytes(data)
    m = re.fullmatch(r"fc([0-9a-f]+)", kind)
    if m:
        at, _ = box_entries(data, b"stsc")
        struct.pack_into(">I", data, at + 4, int(m.group(1), 16))
        return bytes(data)
    if kind == "so":
        at, _ = box_entries(data, b"stsc")
        first, second = data[at + 4:at + 16], data[at + 16:at + 28]
        data[at + 4:at + 16], data[at + 16:at + 28] = second, first
        return bytes(data)
    raise RuntimeError(f"no table damage {kind}")


TABLE_LAYOUTS = {
    "chirp44_fs.m4a": None,
    "chirpm44_fs.m4a": chirp_mono(10, 44100, "-movflags", "+faststart"),
    "chirp44_c7.m4a": derived("chirp44.m4a", lambda data: rechunk(data, 7)),
    "chirp44_c13.m4a": derived("chirp44.m4a", lambda data: rechunk(data, 13)),
    "chirp44_c50.m4a": derived("chirp44.m4a", lambda data: rechunk(data, 50)),
    "chirp44_co64.m4a": derived("chirp44_c13.m4a", to_co64),
    # Its first 3 s, for the fuzz targets' seeds.
    "chirp3_fs.m4a": chirp(3, 44100, "mp4", "-movflags", "+faststart"),
    "chirp3_c7.m4a": derived("chirp3.m4a", lambda data: rechunk(data, 7)),
}
RECIPES.update({name: recipe for name, recipe in TABLE_LAYOUTS.items() if recipe is not None})


def table_damage_recipe(name):
    """The recipe of LAYOUT-tDAMAGE.m4a, or None."""
    base, sep, rest = name.partition("-t")
    if not sep or base + ".m4a" not in TABLE_LAYOUTS or not rest.endswith(".m4a"):
        return None
    kinds = rest[:-4].split("+")

    def damaged(data):
        for kind in kinds:
            data = table_damage(data, kind)
        return data
    return derived(base + ".m4a", damaged)


def publish(path, target):
    """Gives the finished file `path` the name `target` unless another process
    got there first. The first file made stays: a test that reads a fixture
    twice (a copy to serve, then the bytes to compare) reads one file, even if
    a recipe is not repeatable. The caller removes `path`."""
    try:
        os.link(path, target)
    except FileExistsError:
        pass
    except OSError:  # a file system without hard links
        if not os.path.exists(target):
            os.replace(path, target)


def make(directory, name):
    if name in HLS_FOLDERS:
        return make_folder(directory, name)
    target = os.path.join(directory, name)
    if os.path.exists(target):
        return 0
    recipe = RECIPES.get(name)
    if recipe is None:
        recipe = table_damage_recipe(name)
    if recipe is None and name.split(":")[0] in MUSIC_KINDS and name.endswith(".wav"):
        return make_music(directory, name)
    if recipe is None:
        print(f"media_fixtures: no recipe for {name}", file=sys.stderr)
        return 2
    for step in recipe:
        for tool in getattr(step, "tools", ()) if callable(step) else step[:1]:
            if shutil.which(tool) is None:
                print(f"media_fixtures: {tool} is not installed", file=sys.stderr)
                return 77
    os.makedirs(directory, exist_ok=True)
    handle, tmp = tempfile.mkstemp(prefix="." + name + ".", dir=directory)
    os.close(handle)
    ext = os.path.splitext(name)[1]
    out = tmp + ext
    try:
        for step in recipe:
            if callable(step):
                try:
                    step(out, tmp)
                except RuntimeError as error:
                    print(f"media_fixtures: {name}: {error}", file=sys.stderr)
                    return 1
                continue
            cmd = [part.format(out=out, tmp=tmp) for part in step]
            done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if done.returncode != 0:
                print(f"media_fixtures: {' '.join(cmd)}: {done.stderr.decode(errors='replace')}",
                      file=sys.stderr)
                return 1
        publish(out, target)
        return 0
    finally:
        for leftover in [tmp, out, tmp + ".wav", tmp + "-lr.wav", tmp + ".png", tmp + "-info.mp3"] + glob.glob(tmp + "-src.*"):
            if os.path.exists(leftover):
                os.unlink(leftover)


# ---------------------------------------------------------------- music fixtures
#
# Kinds (tempo as bpm=, or beat= in samples: the true tempo is 60 x rate / beat):
#   click     a 1102-sample white-noise click (at 44.1 kHz; scaled with the rate)
#             on every beat
#   drums     kick on beats 1 and 3, snare on 2 and 4, hat on every eighth;
#             chords=K mixes in the chord progression of key K
#   chords    the I-IV-V-I (major) or i-iv-V-i (harmonic minor) progression of
#             key K (key=), 2 s per chord, root doubled an octave down, repeated
#   scale     the scale of key K up and down, 0.4 s a note, the tonic held 1.2 s
#             at both ends, over a tonic drone an octave down at -12 dB
#   sine      a sine of freq= Hz at level= dBFS peak
#   noise     white noise at level= dBFS peak
#   silence   digital silence
# Common parameters: rate (44100), seconds (length; the tempo kinds may give
# beats= instead), offset (ms of silence before the first beat), floor (1: a
# -50 dBFS pink-noise floor mixed in), channels (2). Keys are indices 0..23:
# 0..11 major with tonic A, A#, ..., G#; 12..23 minor. sox makes the percussive
# voices and the noise repeatably (-R) without dither (-D) at the fixture's
# rate; numpy places them at exact sample positions; the file is 16-bit WAV.

MUSIC_KINDS = ("click", "drums", "chords", "scale", "sine", "noise", "silence")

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
            raise ValueError(f"unknown parameter '{key}' in '{name}'")
        params[key] = float(value)
    for key in ("rate", "channels", "floor", "key", "beat", "beats", "seed"):
        if params[key] is not None:
            params[key] = int(params[key])
    if params["chords"] is not None:
        params["chords"] = int(params["chords"])
    return kind, params


def sox_voice(rate, length, effects, seed=1):
    """Mono float samples of `sox -n synth ...` at `rate`, repeatable, undithered."""
    import numpy as np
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
        raise ValueError("give bpm= or beat=")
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
    import numpy as np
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
    import numpy as np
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
    import numpy as np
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


def music_track(name):
    import numpy as np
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
        raise ValueError(f"unknown kind '{kind}'")
    if p["floor"]:
        track += sox_voice(rate, frames, ["pinknoise", "gain", "-50"])[:frames]
    return rate, p["channels"], track


def write_wav(path, rate, channels, track):
    import numpy as np
    samples = np.clip(np.round(track * 32767.0), -32768, 32767).astype("<i2")
    interleaved = np.repeat(samples[:, None], channels, axis=1)
    with wave.open(path, "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(interleaved.tobytes())


def make_music(directory, name):
    """A music fixture KIND:PARAMS.wav into DIR, written and renamed like the others."""
    if shutil.which("sox") is None:
        print("media_fixtures: sox is not installed", file=sys.stderr)
        return 77
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("media_fixtures: numpy is not installed", file=sys.stderr)
        return 77
    try:
        rate, channels, track = music_track(name[:-len(".wav")])
    except (ValueError, subprocess.CalledProcessError) as problem:
        print(f"media_fixtures: {name}: {problem}", file=sys.stderr)
        return 2
    os.makedirs(directory, exist_ok=True)
    handle, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".wav", dir=directory)
    os.close(handle)
    try:
        write_wav(tmp, rate, channels, track)
        publish(tmp, os.path.join(directory, name))
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return 0


# ---------------------------------------------------------------- the model

def chunks(data, start, big_endian):
    """(id, payload offset, size) of the chunks from `start`."""
    p = start
    while p + 8 <= len(data):
        cid = data[p:p + 4]
        size = struct.unpack(">I" if big_endian else "<I", data[p + 4:p + 8])[0]
        yield cid, p + 8, size
        p += 8 + size + (size & 1)


def extended_rate(b):
    mantissa = struct.unpack(">I", b[2:6])[0]
    shift = (30 - b[1]) & 0xFF
    if shift == 0:
        return mantissa
    if shift > 32:
        return 0
    return (mantissa >> shift if shift < 32 else 0) + ((mantissa >> (shift - 1)) & 1)


def describe(data):
    """(format, channels, big_endian, data offset, frames, rate) of a PCM file."""
    if data[:4] == b"RIFF":
        fmt = None
        for cid, p, size in chunks(data, 12, False):
            if cid == b"fmt ":
                tag, channels, rate = struct.unpack("<HHI", data[p:p + 8])
                bits = struct.unpack("<H", data[p + 14:p + 16])[0]
                if tag == 0xFFFE and size >= 26:
                    tag = struct.unpack("<H", data[p + 24:p + 26])[0]
                kind = "float" if tag == 3 else "int"
                fmt = (kind, bits, channels, rate)
            elif cid == b"data":
                kind, bits, channels, rate = fmt
                bpf = bits // 8 * channels
                avail = min(size, len(data) - p)
                return (kind, bits), channels, False, p, avail // bpf, rate
        raise ValueError("no data chunk")
    if data[:4] == b"FORM":
        aifc = data[8:12] == b"AIFC"
        comm = None
        for cid, p, size in chunks(data, 12, True):
            if cid == b"COMM":
                channels, frames, bits = struct.unpack(">HIH", data[p:p + 8])
                rate = extended_rate(data[p + 8:p + 18])
                little = aifc and data[p + 18:p + 22] in (b"sowt", b"61ni", b"42ni", b"23ni")
                comm = (channels, frames, bits, rate, little)
            elif cid == b"SSND":
                offset = struct.unpack(">I", data[p:p + 4])[0]
                channels, frames, bits, rate, little = comm
                start = p + 8 + offset
                avail = min(size - 8 - offset, len(data) - start)
                bpf = bits // 8 * channels
                return ("int", bits), channels, not little, start, min(frames, avail // bpf), rate
        raise ValueError("no SSND chunk")
    raise ValueError("not a WAV or AIFF file")


def model(path):
    import numpy as np

    data = open(path, "rb").read()
    (kind, bits), channels, big, start, frames, _ = describe(data)
    count = frames * channels
    raw = data[start:start + count * bits // 8]
    order = ">" if big else "<"
    if kind == "float":
        x = np.frombuffer(raw, dtype=order + "f4").astype(np.float32)
        x = np.nan_to_num(x, nan=0.0, posinf=1.0, neginf=-1.0)
        x = np.clip(x, np.float32(-1.0), np.float32(1.0))
        out = np.trunc(x * np.float32(32767.0)).astype(np.int16)
    elif bits == 16:
        out = np.frombuffer(raw, dtype=order + "i2").astype(np.int16)
    elif bits == 24:
        b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.uint32)
        hi, mid, lo = (b[:, 0], b[:, 1], b[:, 2]) if big else (b[:, 2], b[:, 1], b[:, 0])
        s = ((hi << 24) | (mid << 16) | (lo << 8)).astype(np.uint32).view(np.int32)
        scale = np.float32((32767.0 + 1.0 / 256.0) / 2147483648.0)
        out = np.trunc(s.astype(np.float32) * scale).astype(np.int16)
    elif bits == 32:
        s = np.frombuffer(raw, dtype=order + "i4")
        scale = np.float32(32767.0 / 2147483648.0)
        out = np.trunc(s.astype(np.float32) * scale).astype(np.int16)
    else:
        raise ValueError(f"{bits}-bit samples")
    out = out.reshape(-1, channels)
    if channels == 1:
        out = np.repeat(out, 2, axis=1)
    return out.astype("<i2").tobytes()


# ---------------------------------------------------------------- player fixtures
# 3 s of 1000 Hz on the left and 1500 Hz on the right at full scale (sox -D: no
# dither, so every run makes the same file), in the PCM forms the readers take
# and as the encoders make it; a 300-frame WAV that the player finds too short.

def lr_tones(rate="48000", bits="16", encoding="signed-integer", kind="wav", out="{out}"):
    return ["sox", "-D", "-n", "-r", rate, "-c", "2", "-b", bits, "-e", encoding, "-t", kind, out,
            "synth", "3", "sine", "1000", "sine", "1500"]


def lr_encoded(rate, *encoder):
    # `encoder` names the tones as {tmp}.wav and its output as {out}.
    return [lr_tones(rate, out="{tmp}.wav"), list(encoder)]


def ffmpeg_aac(fmt):
    return ["ffmpeg", "-v", "error", "-i", "{tmp}.wav", "-c:a", "aac", "-f", fmt, "-y", "{out}"]


PLAYER_RECIPES = {
    "lr48.wav": [lr_tones()],
    "lr44.wav": [lr_tones("44100")],
    "lr48_s24.wav": [lr_tones(bits="24")],
    "lr48_f32.wav": [lr_tones(bits="32", encoding="floating-point")],
    "lr48.aiff": [lr_tones(kind="aiff")],
    "lr48_cbr.mp3": lr_encoded("48000", "lame", "--quiet", "-b", "192", "{tmp}.wav", "{out}"),
    "lr48_vbr.mp3": lr_encoded("48000", "lame", "--quiet", "-V", "2", "{tmp}.wav", "{out}"),
    "lr44_cbr.mp3": lr_encoded("44100", "lame", "--quiet", "-b", "192", "{tmp}.wav", "{out}"),
    "lr48.m4a": lr_encoded("48000", *ffmpeg_aac("mp4")),
    "lr48.aac": lr_encoded("48000", *ffmpeg_aac("adts")),
    "short300.wav": [["sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", "{out}", "synth", "300s",
                      "sine", "1000", "sine", "1500"]],
}

RECIPES.update(PLAYER_RECIPES)


# ---------------------------------------------------------------- data after the audio
# MP3 files with metadata appended after their last frame, as taggers write it:
# trail_SECONDS.mp3 is the plain file (lame, 192 kbit/s, pink noise on the left
# and 440 Hz on the right), trail_KIND_SECONDS.mp3 the same bytes followed by
# the block(s) of KIND (TRAILING_KINDS). The cover is a 420x420 PNG of random
# pixels (244 KB), whose bytes hold many pairs FF FA / FF FB.

TRAIL_TITLE = "Quarry Caf\u00e9"


def trail_base(seconds):
    return [["sox", "-R", "-n", "-r", RATE, "-c", "2", "{tmp}.wav", "synth", str(seconds), "pinknoise", "sine", "440",
             "vol", "0.3"],
            ["lame", "--quiet", "-b", "192", "{tmp}.wav", "{out}"]]


def syncsafe(n):
    return bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])


def ape_tag(items, header):
    """An APEv2 tag: (key, value, binary) items, the footer, the header when asked."""
    body = b"".join(struct.pack("<II", len(value), 2 if binary else 0) + key.encode() + b"\0" + value
                    for key, value, binary in items)
    size = len(body) + 32  # items and footer

    def block(is_header):
        flags = (1 << 31 if header else 0) | (1 << 29 if is_header else 0)
        return b"APETAGEX" + struct.pack("<IIII", 2000, size, len(items), flags) + bytes(8)
    return (block(True) if header else b"") + body + block(False)


def lyrics3v2():
    """A Lyrics3 v2.00 block: fields, the 6-digit size of what precedes it, LYRICS200."""
    fields = [(b"IND", b"10"), (b"ETT", b"Quarry Lyrics"), (b"LYR", b"[00:01]FF FB \xff\xfb\x90\x44 is not audio\r\n" * 8)]
    body = b"LYRICSBEGIN" + b"".join(name + b"%05d" % len(value) + value for name, value in fields)
    return body + b"%06d" % len(body) + b"LYRICS200"


def id3v1(title, artist, album, comment, track):
    def field(text, width):
        data = text.encode("latin-1")[:width]
        return data + bytes(width - len(data))
    return (b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + b"2024" + field(comment, 28) +
            bytes([0, track, 255]))


def id3v24_with_footer(png):
    """ID3v2.4 with a footer: title, artist (UTF-8) and the cover (APIC)."""
    def frame(frame_id, data):
        return frame_id + syncsafe(len(data)) + b"\0\0" + data
    frames = (frame(b"TIT2", b"\x03" + "Footer Caf\u00e9".encode()) + frame(b"TPE1", b"\x03Stone Mason") +
              frame(b"APIC", b"\x00image/png\x00\x03\x00" + png))
    return b"ID3\x04\x00\x10" + syncsafe(len(frames)) + frames + b"3DI\x04\x00\x10" + syncsafe(len(frames))


def ffmpeg_id3v24(base, png, folder):
    """The ID3v2.4 tag that ffmpeg writes in front of an MP3 (no footer), alone."""
    out = os.path.join(folder, ".trail-ffmpeg-id3.mp3")
    try:
        run_in(["ffmpeg", "-v", "error", "-i", base, "-i", png, "-map", "0", "-map", "1", "-c", "copy",
                "-disposition:v", "attached_pic", "-id3v2_version", "4", "-metadata", "title=" + TRAIL_TITLE,
                "-metadata", "artist=Stone Mason", "-metadata", "album=Tests in Stone", "-metadata", "track=5/12",
                "-metadata", "TBPM=120", "-f", "mp3", "-y", out], folder)
        data = open(out, "rb").read()
    finally:
        if os.path.exists(out):
            os.unlink(out)
    assert data[:3] == b"ID3" and data[5] & 0x10 == 0
    size = (data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]
    return data[:10 + size]


def trailing_blocks(kind, base, png_path, folder):
    png = open(png_path, "rb").read()
    cover = (b"Cover Art (Front)", b"cover.png\0" + png, True)
    text = [("Title", b"Quarry APE", False), ("Artist", b"Stone Mason", False)]
    v1 = id3v1("Quarry V1", "Stone Mason", "Tests in Stone", "hewn by hand", 7)
    if kind == "ape_cover":
        return ape_tag([(cover[0].decode(), cover[1], True)], header=True)
    if kind == "ape_text":
        return ape_tag(text, header=False)
    if kind == "lyrics3":
        return lyrics3v2() + v1
    if kind == "id3v2_footer":
        return id3v24_with_footer(png)
    if kind == "id3v2_plain":
        return ffmpeg_id3v24(base, png_path, folder)
    if kind == "id3v1_after_ape":
        return ape_tag([(cover[0].decode(), cover[1], True)] + text, header=True) + v1
    raise ValueError(kind)


TRAILING_KINDS = ("ape_cover", "ape_text", "lyrics3", "id3v2_footer", "id3v2_plain", "id3v1_after_ape")


def trailing(kind, seconds):
    def step(out, tmp):
        folder = os.path.dirname(os.path.abspath(out))
        base = os.path.join(folder, f"trail_{seconds}.mp3")
        png = os.path.join(folder, "trail_cover.png")
        for name in (base, png):
            if make(folder, os.path.basename(name)) != 0:
                raise RuntimeError(f"cannot make {os.path.basename(name)}")
        data = open(base, "rb").read()
        with open(out, "wb") as f:
            f.write(data + trailing_blocks(kind, base, png, folder))
    step.tools = ("sox", "lame", "ffmpeg")
    return [step]


def junk_inside(out, tmp):
    """cbr.mp3 with 300 bytes of junk after its 50th frame; one false header
    (128 kbit/s, 44.1 kHz) lies in it, whose length points into the frame that
    follows the junk, not at a header."""
    folder = os.path.dirname(os.path.abspath(out))
    if make(folder, "cbr.mp3") != 0:
        raise RuntimeError("cannot make cbr.mp3")
    data = open(os.path.join(folder, "cbr.mp3"), "rb").read()
    p, frames = 0, 0
    while frames < 50:
        assert data[p] == 0xFF and data[p + 1] == 0xFB
        p += 144000 * 128 // 44100 + ((data[p + 2] >> 1) & 1)
        frames += 1
    junk = bytearray((i * 37 + 11) % 251 for i in range(300))  # no 0xFF of its own
    junk[100:104] = b"\xff\xfb\x90\x44"
    with open(out, "wb") as f:
        f.write(data[:p] + bytes(junk) + data[p:])


junk_inside.tools = ("sox", "lame")


def aiff_rate_7fff(out, tmp):
    """sox_s16_stereo.aiff with the exponent of its 80-bit rate set to 0x7FFF (an
    infinity or NaN, not a rate)."""
    folder = os.path.dirname(os.path.abspath(out))
    if make(folder, "sox_s16_stereo.aiff") != 0:
        raise RuntimeError("cannot make sox_s16_stereo.aiff")
    data = bytearray(open(os.path.join(folder, "sox_s16_stereo.aiff"), "rb").read())
    comm = data.index(b"COMM")
    data[comm + 16:comm + 18] = b"\x7f\xff"
    with open(out, "wb") as f:
        f.write(bytes(data))


aiff_rate_7fff.tools = ("sox",)


TRAILING_RECIPES = {
    "rate_7fff.aiff": [aiff_rate_7fff],
    "trail_cover.png": [["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "nullsrc=s=420x420,geq=random(1)*255:128:128",
                         "-frames:v", "1", "-f", "image2", "-c:v", "png", "-y", "{out}"]],
    "trail_120.mp3": trail_base(120),
    "trail_3.mp3": trail_base(3),
    "junk_inside.mp3": [junk_inside],
}
for _kind in TRAILING_KINDS:
    for _seconds in (120, 3):
        TRAILING_RECIPES[f"trail_{_kind}_{_seconds}.mp3"] = trailing(_kind, _seconds)

RECIPES.update(TRAILING_RECIPES)


def main(argv):
    if len(argv) >= 3 and argv[1] == "make":
        status = 0
        for name in argv[3:]:
            status = make(argv[2], name)
            if status != 0:
                return status
        return status
    if len(argv) == 2 and argv[1] == "list":
        print("\n".join(list(RECIPES) + list(HLS_FOLDERS)))
        return 0
    if len(argv) == 4 and argv[1] == "model":
        try:
            import numpy  # noqa: F401
        except ImportError:
            print("media_fixtures: numpy is not installed", file=sys.stderr)
            return 77
        with open(argv[3], "wb") as f:
            f.write(model(argv[2]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
