# The demo that scripts/run plays: its node chain, its settings, and the steps
# that make its input, render it, play it as an MP3 and measure it. Sourced by
# scripts/run and by the demo's script test (tests/scripts/demo_levels.sh);
# defines names only.

# The demo's node chain, in order. Only the types that `quarrytone nodes` lists
# are used, so this line can name node types before they are built.
DEMO_CHAIN=(AutomaticVocalPitchCorrection Compressor ThreeBandEQ GuitarDistortion Whoosh Echo Flanger
    PitchShift Filter Reverb)
# Property values for the demo, as for `quarrytone render --set`; a value is
# used only when some node of the chain has the property. The distortion's
# output gain sets the level of everything after it: at -27 dB the output peaks
# near -3.5 dBFS (Echo, Flanger and Reverb each add level), clear of clipping,
# and every effect still changes the sound.
DEMO_SETTINGS=(
    Compressor.enabled=true Compressor.threshold=-20 Compressor.ratio=4
    ThreeBandEQ.low=1.5 ThreeBandEQ.mid=0.8 ThreeBandEQ.high=1.3
    GuitarDistortion.enabled=true GuitarDistortion.distortion-sound-1=true
    GuitarDistortion.drive=0.3 GuitarDistortion.marshall-cabinet-simulation=true
    GuitarDistortion.gain=-27
    Whoosh.enabled=true Whoosh.frequency=2000 Whoosh.wet=0.1
    Echo.enabled=true Flanger.enabled=true Reverb.enabled=true
)

# demo_render HOST DIR: makes DIR/input.wav and renders it through the demo's
# chain into DIR/output.wav. Sets demo_chain (the node types of the chain that
# HOST offers, an array), demo_chain_text (the same, comma-separated) and
# demo_settings_used (the settings that a node of the chain has, an array).
# Fails when HOST offers none of the chain's types.
demo_render() {
    local host="$1" dir="$2"
    local available type setting name
    available="$("$host" nodes | awk '{print $1}')"
    demo_chain=()
    for type in "${DEMO_CHAIN[@]}"; do
        if grep -qx "$type" <<<"$available"; then demo_chain+=("$type"); fi
    done
    if [ "${#demo_chain[@]}" -eq 0 ]; then
        echo "demo: none of the demo's node types (${DEMO_CHAIN[*]}) is built yet" >&2
        return 1
    fi
    demo_chain_text="$(IFS=,; echo "${demo_chain[*]}")"

    demo_settings_used=()
    for setting in "${DEMO_SETTINGS[@]+"${DEMO_SETTINGS[@]}"}"; do
        name="${setting%%=*}"
        name="${name#*.}"
        for type in "${demo_chain[@]}"; do
            if "$host" info "$type" | grep -q "^  $name "; then demo_settings_used+=("$setting"); break; fi
        done
    done

    # 4 s of 48 kHz stereo: an A major chord (220, 277.18, 329.63 Hz) with pink
    # noise under it, a different noise on each side, faded in and out.
    mkdir -p "$dir"
    sox -R -r 48000 -c 5 -n -b 32 -e floating-point "$dir/input.wav" \
        synth 4 sine 220 sine 277.18 sine 329.63 pinknoise pinknoise \
        remix 1v0.2,2v0.2,3v0.2,4v0.05 1v0.2,2v0.2,3v0.2,5v0.05 \
        fade 0.05 4 0.3

    local set_args=()
    if [ "${#demo_settings_used[@]}" -gt 0 ]; then set_args=(--set "${demo_settings_used[@]}"); fi
    "$host" render "$demo_chain_text" "$dir/input.wav" "$dir/output.wav" "${set_args[@]+"${set_args[@]}"}"
}

# demo_play HOST DIR: encodes DIR/input.wav as DIR/input.mp3 with lame (from a
# 16-bit copy, which lame reads) and plays the MP3 through the host's player
# node, each block as soon as the player has read it (--pace 0, so the result
# does not depend on the machine's load), into DIR/played.wav. play's one line
# (first audio, frames written, audio not ready in time) goes to standard error.
demo_play() {
    local host="$1" dir="$2"
    sox -D "$dir/input.wav" -b 16 "$dir/input16.wav"
    lame --quiet -b 192 "$dir/input16.wav" "$dir/input.mp3"
    rm -f "$dir/input16.wav"
    "$host" play "$dir/input.mp3" "$dir/played.wav" --pace 0
}

# demo_levels FILE: "peak P dBFS, RMS R dBFS" of FILE, as sox measures them.
demo_levels() {
    sox "$1" -n stats 2>&1 | awk '
        /^Pk lev dB/  { peak = $4 }
        /^RMS lev dB/ { rms = $4 }
        END { printf "peak %s dBFS, RMS %s dBFS", peak, rms }'
}
