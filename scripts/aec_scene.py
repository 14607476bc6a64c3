"""Double-talk scenes for the echo canceller, and how they are judged.

Used by scripts/aec-doubletalk-sweep (a seeded sweep, not run in CI). A scene is
a far end (espeak-ng speech, looped, or synthetic music), its echo through a
path of one tap at a delay plus a tail of random taps decaying 40 dB over its
length, scaled to the path gain, a near end (speech of another language, or a
sung line) for a span, and white noise at the microphone. Ours runs through
`quarrytone render AEC` (32-bit float WAV); speexdsp through ctypes (10 ms
frames, the tail as long as our reach, int16 at the same scale).
"""
import ctypes
import os
import subprocess
import tempfile
import wave

import numpy as np

LAG = 32  # EchoCanceller::outputLag

FAR_TEXT = ("Der schnelle braune Fuchs springt über den faulen Hund. Ein Lautsprecher in einem kleinen "
            "Zimmer spielt diese Stimme, während das Mikrofon zuhört. Die Zahlen dreiundzwanzig und "
            "zweiundvierzig werden laut vorgelesen, und das Gespräch geht weiter über das Wetter, "
            "die Züge, die montags zu spät fahren, und den Garten hinter dem Haus.")
NEAR_TEXT = ("Hello, can you hear me? I am talking at the same time as the far end, which is called double "
             "talk. The canceller should keep my voice and still remove the echo of the other side. Numbers "
             "like seventeen and ninety one are read aloud while the trains run late again.")
OTHER_TEXTS = {
    "fr": "Bonjour, la réunion commence à neuf heures et demie dans la petite salle au fond du couloir.",
    "es": "Hola, el tren de la mañana llega tarde otra vez, y nadie sabe cuándo saldrá el siguiente.",
    "en-gb+f3": "The garden behind the house has apple trees, and the gate squeaks when the wind blows.",
}


def reach(rate):
    return 128 if rate < 16000 else (256 if rate < 32000 else 512)


_speech_cache = {}


def speech(voice, text, rate):
    key = (voice, text, rate)
    if key in _speech_cache:
        return _speech_cache[key]
    with tempfile.TemporaryDirectory() as d:
        wav = os.path.join(d, "v.wav")
        raw = os.path.join(d, "v.f32")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "165", "-w", wav, text], check=True)
        subprocess.run(["sox", "-D", "-V1", wav, "-r", str(rate), "-c", "1", "-t", "f32", raw], check=True)
        x = np.fromfile(raw, dtype=np.float32).astype(np.float64)
    on = np.argmax(np.abs(x) > 1e-3)
    x = x[on:]
    _speech_cache[key] = x
    return x


def looped(x, count):
    reps = int(np.ceil(count / len(x)))
    return np.tile(x, reps)[:count]


def music(rate, count, rng):
    """Chords of five decaying harmonics plus a little noise, 0.5 s each."""
    roots = [220.0, 261.63, 196.0, 293.66, 246.94, 174.61]
    out = np.zeros(count)
    step = int(0.5 * rate)
    t = np.arange(step) / rate
    for i, start in enumerate(range(0, count, step)):
        n = min(step, count - start)
        root = roots[i % len(roots)]
        chord = np.zeros(step)
        for ratio in (1.0, 1.25, 1.5):
            f0 = root * ratio
            for h in range(1, 6):
                if f0 * h < 0.45 * rate:
                    chord += np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 6.28)) / h
        chord *= np.exp(-3.0 * t)
        chord += 0.05 * rng.standard_normal(step) * np.exp(-3.0 * t)
        out[start:start + n] = chord[:n]
    return out


def singing(rate, count, rng):
    """A sung line: vowel-like notes of 0.4-0.9 s with vibrato and a few harmonics, short breaths between."""
    out = np.zeros(count)
    pos = 0
    notes = [196.0, 220.0, 246.94, 261.63, 293.66, 329.63, 349.23, 392.0]
    while pos < count:
        dur = int(rng.uniform(0.4, 0.9) * rate)
        n = min(dur, count - pos)
        t = np.arange(n) / rate
        f0 = notes[rng.integers(len(notes))] * (1.0 + 0.01 * np.sin(2 * np.pi * 5.5 * t))
        phase = 2 * np.pi * np.cumsum(f0) / rate
        note = np.zeros(n)
        for h, a in enumerate((1.0, 0.6, 0.5, 0.3, 0.25, 0.15, 0.1), start=1):
            if 400.0 * h < 0.45 * rate:
                note += a * np.sin(h * phase)
        env = np.minimum(1.0, np.minimum(t / 0.04, (n / rate - t) / 0.06))
        out[pos:pos + n] = note * np.clip(env, 0, 1)
        pos += n + int(rng.uniform(0.05, 0.25) * rate)
    return out


def echo_path(rate, delay, tail, path_db, rng):
    """One tap at `delay`, then `tail` random taps decaying 40 dB over the tail; L2 norm = path gain."""
    h = np.zeros(delay + tail + 1)
    h[delay] = 1.0
    if tail > 0:
        k = np.arange(1, tail + 1)
        h[delay + 1:] = 0.5 * rng.uniform(-1, 1, tail) * 10 ** (-2.0 * k / tail)
    return h * (10 ** (path_db / 20) / np.sqrt(np.sum(h * h)))


def peak_to(x, dbfs):
    return x * (10 ** (dbfs / 20) / np.max(np.abs(x)))


def make_scene(rate, far_kind="speech", far_peak=-6.0, path_db=-10.0, delay=8, tail=40, near_kind="speech",
               near_peak=-6.0, near_from=4.0, dt_seconds=20.0, after=5.0, noise_dbfs=-75.0, seed=1,
               near_voice="en-us", far_voice="de"):
    rng = np.random.default_rng(seed)
    seconds = near_from + dt_seconds + after
    count = int(seconds * rate)
    if far_kind == "speech":
        text = FAR_TEXT if far_voice == "de" else OTHER_TEXTS.get(far_voice, FAR_TEXT)
        far = looped(speech(far_voice, text, rate), count)
    else:
        far = music(rate, count, rng)
    far = peak_to(far, far_peak)
    h = echo_path(rate, delay, tail, path_db, rng)
    echo = np.convolve(far, h)[:count]
    near = np.zeros(count)
    a, b = int(near_from * rate), int((near_from + dt_seconds) * rate)
    if near_kind == "speech":
        text = NEAR_TEXT if near_voice == "en-us" else OTHER_TEXTS.get(near_voice, NEAR_TEXT)
        voice = looped(speech(near_voice, text, rate), b - a)
    else:
        voice = singing(rate, b - a, rng)
    near[a:b] = peak_to(voice, near_peak)
    noise = np.zeros(count) if noise_dbfs is None else rng.standard_normal(count) * 10 ** (noise_dbfs / 20)
    mic = echo + near + noise
    assert np.max(np.abs(mic)) < 1.0, "the microphone clips"
    return dict(rate=rate, far=far, echo=echo, near=near, noise=noise, mic=mic, near_from=near_from,
                near_to=near_from + dt_seconds, seconds=seconds)


def write_wav(path, x, rate):
    import struct
    data = np.asarray(x, dtype="<f4").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, 1, rate, rate * 4, 4, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path):
    with open(path, "rb") as f:
        blob = f.read()
    pos = 12
    while pos < len(blob):
        cid, size = blob[pos:pos + 4], int.from_bytes(blob[pos + 4:pos + 8], "little")
        if cid == b"data":
            return np.frombuffer(blob[pos + 8:pos + 8 + size], dtype="<f4").astype(np.float64)
        pos += 8 + size + (size & 1)
    raise ValueError("no data chunk")


def run_ours(binary, mic, far, rate, block=512):
    with tempfile.TemporaryDirectory() as d:
        m, f, o = (os.path.join(d, n) for n in ("mic.wav", "far.wav", "out.wav"))
        write_wav(m, mic, rate)
        write_wav(f, far, rate)
        subprocess.run([binary, "render", "AEC", m, o, "--aux", f, "--block", str(block)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = read_wav(o)
    # Shift back by the output lag: out[t] answers mic[t].
    return np.concatenate([out[LAG:], np.zeros(LAG)])


_speex = None


def run_speex(mic, far, rate):
    global _speex
    if _speex is None:
        _speex = ctypes.CDLL("libspeexdsp.so.1")
        _speex.speex_echo_state_init.restype = ctypes.c_void_p
        _speex.speex_echo_state_init.argtypes = [ctypes.c_int, ctypes.c_int]
        _speex.speex_echo_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        _speex.speex_echo_cancellation.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                                   ctypes.c_void_p]
        _speex.speex_echo_state_destroy.argtypes = [ctypes.c_void_p]
    frame = rate // 100
    st = _speex.speex_echo_state_init(frame, reach(rate))
    r = ctypes.c_int(rate)
    _speex.speex_echo_ctl(st, 24, ctypes.byref(r))  # SPEEX_ECHO_SET_SAMPLING_RATE
    m16 = np.clip(np.round(mic * 32768), -32768, 32767).astype(np.int16)
    f16 = np.clip(np.round(far * 32768), -32768, 32767).astype(np.int16)
    out = np.zeros(len(mic), dtype=np.int16)
    buf = np.zeros(frame, dtype=np.int16)
    for s in range(0, len(mic) - frame + 1, frame):
        mi = np.ascontiguousarray(m16[s:s + frame])
        fi = np.ascontiguousarray(f16[s:s + frame])
        _speex.speex_echo_cancellation(st, mi.ctypes.data, fi.ctypes.data, buf.ctypes.data)
        out[s:s + frame] = buf
    _speex.speex_echo_state_destroy(st)
    return out.astype(np.float64) / 32768.0


def erle(scene, out, a, b, with_near=True):
    r = scene["rate"]
    i, j = int(a * r), int(b * r)
    echo = np.sum(scene["echo"][i:j] ** 2)
    resid = out[i:j] - (scene["near"][i:j] if with_near else 0.0)
    return 10 * np.log10(echo / max(np.sum(resid ** 2), 1e-30))


def near_level(scene, out):
    """The near end's level in the output against its input, dB (projection on the near end)."""
    r = scene["rate"]
    i, j = int(scene["near_from"] * r), int(scene["near_to"] * r)
    n = scene["near"][i:j]
    g = np.dot(out[i:j], n) / np.dot(n, n)
    return 20 * np.log10(abs(g) + 1e-30)


def judge(scene, out, out_alone):
    """Per-window figures and the pass/fail of the double-talk criteria.

    Returns dict: dt (list of (window ERLE, window ERLE without the near end)), after (same, from
    1 s after the near end stops), near (dB), worst margins (>= 0 passes)."""
    a, b, end = scene["near_from"], scene["near_to"], scene["seconds"]
    dt = []
    t = a
    while t + 1.0 <= b + 1e-9:
        dt.append((erle(scene, out, t, t + 1), erle(scene, out_alone, t, t + 1, with_near=False)))
        t += 1.0
    if b - t > 0.25:  # the last part window of a non-integer span
        dt.append((erle(scene, out, t, b), erle(scene, out_alone, t, b, with_near=False)))
    after = []
    t = b + 1.0
    while t + 1.0 <= end - 0.1:
        after.append((erle(scene, out, t, t + 1), erle(scene, out_alone, t, t + 1, with_near=False)))
        t += 1.0
    near = near_level(scene, out)
    dt_margin = min(e - min(20.0, alone - 10.0) for e, alone in dt)
    after_margin = min(e - (alone - 6.0) for e, alone in after) if after else 99.0
    return dict(dt=dt, after=after, near=near, dt_margin=dt_margin, after_margin=after_margin,
                near_margin=1.0 - abs(near), whole=erle(scene, out, a, b),
                whole_alone=erle(scene, out_alone, a, b, with_near=False),
                ok=dt_margin >= 0 and after_margin >= 0 and abs(near) <= 1.0)


def evaluate(binary, scene, block=512, speex=False):
    alone = dict(scene)
    alone["mic"] = scene["echo"] + scene["noise"]
    out = (run_speex if speex else (lambda m, f, r: run_ours(binary, m, f, r, block)))(
        scene["mic"], scene["far"], scene["rate"])
    out_alone = (run_speex if speex else (lambda m, f, r: run_ours(binary, m, f, r, block)))(
        alone["mic"], scene["far"], scene["rate"])
    return judge(scene, out, out_alone)
