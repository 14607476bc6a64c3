#!/usr/bin/env python3
"""HLS fixtures of the HLS tests: folders of playlists and segments made by sox,
ffmpeg and openssl.

  hls_fixtures.py make DIR NAME...   make the named fixture folders in DIR (those
                                     missing); each is built in a temporary
                                     folder and renamed, so parallel test
                                     processes never see half a fixture
  hls_fixtures.py list               the fixture names, one a line

Exit status 77 when a tool a fixture needs is missing.

The sources are 13 s of stereo with different left and right channels (440 Hz
and 660 Hz sines mixed with plucks). The live fixture holds 30 segments of 1 s,
segment k a tone of 300 + 50 k Hz, cut by ffmpeg with -hls_time 1.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

KEY_HEX = "000102030405060708090a0b0c0d0e0f"
EXPLICIT_IV = "0x8899aabbccddeeff0011223344556677"


def run(cmd, cwd):
    done = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {done.stderr.decode(errors='replace')}")


def source(folder, rate):
    """src<rate>.wav in folder: tones with plucks, L != R."""
    name = f"src{rate}.wav"
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        run(["sox", "-D", "-n", "-r", str(rate), "-c", "2", "-b", "16", "tone.wav", "synth", "13",
             "sine", "440", "sine", "660", "vol", "0.4"], folder)
        run(["sox", "-D", "-n", "-r", str(rate), "-c", "2", "-b", "16", "pluck.wav", "synth", "13",
             "pluck", "C4", "pluck", "E5", "vol", "0.4"], folder)
        run(["sox", "-D", "-m", "tone.wav", "pluck.wav", name], folder)
        os.unlink(os.path.join(folder, "tone.wav"))
        os.unlink(os.path.join(folder, "pluck.wav"))
    return name


def hls(folder, src, codec_args, playlist="index.m3u8", segments="a_%03d.ts", extra=()):
    run(["ffmpeg", "-v", "error", "-i", src] + list(codec_args) +
        ["-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod"] + list(extra) +
        ["-hls_segment_filename", segments, playlist], folder)


AAC128 = ["-c:a", "aac", "-b:a", "128k"]


def aac44(folder):
    hls(folder, source(folder, 44100), AAC128)


def aac48(folder):
    hls(folder, source(folder, 48000), AAC128)


def mp3(folder):
    hls(folder, source(folder, 44100), ["-c:a", "libmp3lame", "-b:a", "128k"])


def single(folder):
    hls(folder, source(folder, 44100), AAC128, segments="all.ts", extra=["-hls_flags", "single_file"])


def key(folder):
    """Encrypted by ffmpeg with an explicit IV; clear_NNN.ts are openssl's
    decryption of each segment."""
    with open(os.path.join(folder, "key.bin"), "wb") as f:
        f.write(bytes.fromhex(KEY_HEX))
    with open(os.path.join(folder, "keyinfo"), "w") as f:
        f.write(f"key.bin\n{os.path.join(folder, 'key.bin')}\n{EXPLICIT_IV[2:]}\n")
    hls(folder, source(folder, 44100), AAC128, extra=["-hls_key_info_file", "keyinfo"])
    for name in sorted(os.listdir(folder)):
        if name.startswith("a_") and name.endswith(".ts"):
            run(["openssl", "aes-128-cbc", "-d", "-K", KEY_HEX, "-iv", EXPLICIT_IV[2:],
                 "-in", name, "-out", "clear_" + name[2:]], folder)


def default_iv(folder):
    """Clear segments numbered from 7, each encrypted by openssl with its
    sequence number as the IV; the playlist's key tag has no IV."""
    with open(os.path.join(folder, "key.bin"), "wb") as f:
        f.write(bytes.fromhex(KEY_HEX))
    hls(folder, source(folder, 44100), AAC128, playlist="clear.m3u8", segments="clear_%03d.ts",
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
            run(["openssl", "aes-128-cbc", "-K", KEY_HEX, "-iv", "%032x" % number,
                 "-in", line, "-out", "a_%03d.ts" % number], folder)
            line = "a_%03d.ts" % number
        out.append(line)
    with open(os.path.join(folder, "index.m3u8"), "w") as f:
        f.write("\n".join(out) + "\n")


def master(folder):
    """Three variants: AAC 128k, AAC 64k, MP3 96k."""
    run(["ffmpeg", "-v", "error", "-i", source(folder, 44100), "-map", "0:a", "-map", "0:a", "-map", "0:a",
         "-c:a:0", "aac", "-b:a:0", "128k", "-c:a:1", "aac", "-b:a:1", "64k",
         "-c:a:2", "libmp3lame", "-b:a:2", "96k", "-var_stream_map", "a:0 a:1 a:2",
         "-master_pl_name", "master.m3u8", "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
         "-hls_segment_filename", "v%v_%03d.ts", "v%v.m3u8"], folder)


def renditions(folder):
    run(["ffmpeg", "-v", "error", "-i", source(folder, 44100), "-map", "0:a", "-map", "0:a",
         "-c:a:0", "aac", "-b:a:0", "128k", "-c:a:1", "aac", "-b:a:1", "64k",
         "-var_stream_map", "a:0,agroup:aud,default:yes a:1,agroup:aud",
         "-master_pl_name", "master.m3u8", "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
         "-hls_segment_filename", "v%v_%03d.ts", "v%v.m3u8"], folder)


def switch(folder):
    """Four variants for switching: AAC 128k, AAC 64k, MP3 96k, AAC 22.05 kHz."""
    run(["ffmpeg", "-v", "error", "-i", source(folder, 44100), "-map", "0:a", "-map", "0:a", "-map", "0:a",
         "-map", "0:a", "-c:a:0", "aac", "-b:a:0", "128k", "-c:a:1", "aac", "-b:a:1", "64k",
         "-c:a:2", "libmp3lame", "-b:a:2", "96k", "-c:a:3", "aac", "-b:a:3", "48k", "-ar:a:3", "22050",
         "-var_stream_map", "a:0 a:1 a:2 a:3",
         "-master_pl_name", "master.m3u8", "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
         "-hls_segment_filename", "v%v_%03d.ts", "v%v.m3u8"], folder)


def live(folder):
    """30 segments of 1 s, segment k a tone of 300 + 50 k Hz (48 kHz AAC); the
    python server lists a sliding window of them."""
    parts = []
    for k in range(30):
        name = f"t{k:02d}.wav"
        run(["sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", name, "synth", "1",
             "sine", str(300 + 50 * k), "vol", "0.5"], folder)
        parts.append(name)
    run(["sox", "-D"] + parts + ["src.wav"], folder)
    for name in parts:
        os.unlink(os.path.join(folder, name))
    run(["ffmpeg", "-v", "error", "-i", "src.wav", "-c:a", "aac", "-b:a", "128k", "-f", "hls",
         "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename", "s_%03d.ts", "all.m3u8"],
        folder)


def adts_frames(data):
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


def id3_tag(size):
    """An ID3v2.4 tag whose size field says `size` (syncsafe): 10 + size bytes."""
    # one frame, with a syncsafe size of size - 10, filling the tag
    frame_size = size - 10
    syncsafe = bytes([(frame_size >> 21) & 0x7F, (frame_size >> 14) & 0x7F, (frame_size >> 7) & 0x7F,
                      frame_size & 0x7F])
    body = b"TXXX" + syncsafe + b"\x00\x00" + b"\x03" + b"x" * (frame_size - 1)
    header = b"ID3\x04\x00\x00" + bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F,
                                         size & 0x7F])
    return header + body


def adts(folder):
    """Raw ADTS segments of about 4 s cut at frame boundaries: index.m3u8
    (plain) and id3.m3u8 (each segment behind a 100-byte ID3 tag)."""
    run(["ffmpeg", "-v", "error", "-i", source(folder, 44100)] + AAC128 + ["-f", "adts", "all.aac"], folder)
    data = open(os.path.join(folder, "all.aac"), "rb").read()
    offsets = adts_frames(data) + [len(data)]
    per = 172  # frames of 1024 at 44.1 kHz: about 4 s
    playlists = {"index.m3u8": ("p", b""), "id3.m3u8": ("i", id3_tag(100))}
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


RECIPES = {
    "hls_aac44": (aac44, ["sox", "ffmpeg"]),
    "hls_aac48": (aac48, ["sox", "ffmpeg"]),
    "hls_mp3": (mp3, ["sox", "ffmpeg"]),
    "hls_single": (single, ["sox", "ffmpeg"]),
    "hls_key": (key, ["sox", "ffmpeg", "openssl"]),
    "hls_default_iv": (default_iv, ["sox", "ffmpeg", "openssl"]),
    "hls_master": (master, ["sox", "ffmpeg"]),
    "hls_renditions": (renditions, ["sox", "ffmpeg"]),
    "hls_switch": (switch, ["sox", "ffmpeg"]),
    "hls_live": (live, ["sox", "ffmpeg"]),
    "hls_adts": (adts, ["sox", "ffmpeg"]),
}


def make(directory, name):
    target = os.path.join(directory, name)
    if os.path.isdir(target):
        return 0
    recipe = RECIPES.get(name)
    if recipe is None:
        print(f"hls_fixtures: no recipe for {name}", file=sys.stderr)
        return 2
    build, tools = recipe
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"hls_fixtures: {tool} is not installed", file=sys.stderr)
            return 77
    os.makedirs(directory, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="." + name + ".", dir=directory)
    try:
        build(tmp)
        try:
            os.rename(tmp, target)
        except OSError:
            if not os.path.isdir(target):  # another process won the race otherwise
                raise
        return 0
    except RuntimeError as error:
        print(f"hls_fixtures: {error}", file=sys.stderr)
        return 1
    finally:
        if os.path.isdir(tmp):
            shutil.rmtree(tmp)


def main(argv):
    if len(argv) >= 2 and argv[1] == "list":
        print("\n".join(sorted(RECIPES)))
        return 0
    if len(argv) >= 4 and argv[1] == "make":
        for name in argv[3:]:
            status = make(argv[2], name)
            if status != 0:
                return status
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
