#pragma once
// Transport streams built packet by packet: the hostile table of the demux
// tests, shared with the fuzz replay as seeds.

#include <cstdint>
#include <string>
#include <vector>

namespace qt::test::hls {

using Bytes = std::vector<uint8_t>;

// Writes 188-byte packets. A payload shorter than 184 bytes is padded in front
// by an adaptation field of stuffing, as muxers do.
struct TsBuilder {
    Bytes bytes;
    uint8_t counter = 0;

    void packet(int pid, bool unitStart, const Bytes& payload) {
        Bytes p(188, 0xFF);
        p[0] = 0x47;
        p[1] = uint8_t((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
        p[2] = uint8_t(pid);
        const size_t n = payload.size() < 184 ? payload.size() : 184;
        size_t at = 4;
        if (n < 184) {
            p[3] = uint8_t(0x30 | (counter++ & 15));
            p[4] = uint8_t(183 - n);  // adaptation field length
            if (183 - n > 0) p[5] = 0x00;  // flags
            at = 5 + (183 - n);
        } else {
            p[3] = uint8_t(0x10 | (counter++ & 15));
        }
        for (size_t i = 0; i < n; ++i) p[at + i] = payload[i];
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
    // A packet given byte for byte (padded with 0xFF to 188).
    void raw(Bytes p) {
        p.resize(188, 0xFF);
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
    // A section (table id, the 5 bytes after the length, the body), with a
    // pointer field of `pointer` filler bytes and a dummy CRC. `length` (when
    // not -1) replaces the section length.
    static Bytes section(uint8_t table, const Bytes& body, int pointer = 0, int length = -1) {
        const int sectionLength = length >= 0 ? length : int(5 + body.size() + 4);
        Bytes s = {uint8_t(pointer)};
        for (int i = 0; i < pointer; ++i) s.push_back(0xFF);
        s.insert(s.end(), {table, uint8_t(0xB0 | ((sectionLength >> 8) & 0x0F)), uint8_t(sectionLength), 0x00, 0x01,
                           0xC1, 0x00, 0x00});
        s.insert(s.end(), body.begin(), body.end());
        s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});
        return s;
    }
    // A program association table listing (program number, PID) pairs.
    void pat(const std::vector<std::pair<int, int>>& programs, int pointer = 0) {
        Bytes body;
        for (const auto& [number, pid] : programs)
            body.insert(body.end(), {uint8_t(number >> 8), uint8_t(number), uint8_t(0xE0 | (pid >> 8)), uint8_t(pid)});
        packet(0, true, section(0x00, body, pointer));
    }
    // A program map on `pid` listing (stream type, PID) entries.
    void pmt(int pid, const std::vector<std::pair<int, int>>& streams, int infoLength = 0, int length = -1) {
        Bytes body = {0xE1, 0x00, uint8_t(0xF0 | ((infoLength >> 8) & 0x0F)), uint8_t(infoLength)};
        for (int i = 0; i < infoLength && i < 100; ++i) body.push_back(0x00);
        for (const auto& [type, streamPid] : streams)
            body.insert(body.end(), {uint8_t(type), uint8_t(0xE0 | (streamPid >> 8)), uint8_t(streamPid), 0xF0, 0x00});
        packet(pid, true, section(0x02, body, 0, length));
    }
    // The start of a PES packet: the header (stream id, PES packet length,
    // header data length with that many stuffing bytes) and then `data`.
    static Bytes pesStart(uint8_t streamId, int pesLength, int headerDataLength, const Bytes& data) {
        Bytes p = {0, 0, 1, streamId, uint8_t(pesLength >> 8), uint8_t(pesLength), 0x80, 0x00,
                   uint8_t(headerDataLength)};
        for (int i = 0; i < headerDataLength && p.size() < 184; ++i) p.push_back(0xFF);
        p.insert(p.end(), data.begin(), data.end());
        return p;
    }
    // A PES packet of `data` on `pid`, with its length, split over packets.
    void pes(int pid, const Bytes& data, uint8_t streamId = 0xC0, bool withLength = true) {
        Bytes all = pesStart(streamId, withLength ? int(data.size() + 3) : 0, 0, data);
        for (size_t at = 0; at < all.size(); at += 184)
            packet(pid, at == 0, Bytes(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + 184))));
    }
};

// `count` bytes of a recognisable pattern starting at `seed`.
inline Bytes pattern(size_t count, uint8_t seed) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) out[i] = uint8_t(seed + i * 7);
    return out;
}

struct TransportCase {
    const char* name;
    Bytes input;
    Bytes expected;
    bool mpegAudio = false;
};

inline Bytes joined(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::vector<TransportCase> transportCases() {
    std::vector<TransportCase> cases;
    const Bytes a = pattern(100, 1), b = pattern(184, 50), c = pattern(184, 90), d = pattern(300, 7);
    {
        TsBuilder ts;  // a clean stream: two PES packets, one over three packets
        ts.pat({{1, 0x1000}});
        ts.pmt(0x1000, {{15, 0x100}});
        ts.pes(0x100, a);
        ts.pes(0x100, d);
        cases.push_back({"Clean", ts.bytes, joined({a, d})});
    }
    {
        TsBuilder ts;  // MPEG-1 audio: stream type 3
        ts.pat({{1, 0x1000}});
        ts.pmt(0x1000, {{0x1B, 0x200}, {3, 0x101}});
        ts.pes(0x101, d);
        cases.push_back({"MpegAudioAfterVideo", ts.bytes, d, true});
    }
    {
        TsBuilder ts;  // PES length 0: the packet runs until the next unit start
        ts.pat({{1, 0x1000}});
        ts.pmt(0x1000, {{15, 0x100}});
        ts.packet(0x100, true, TsBuilder::pesStart(0xC0, 0, 0, a));
        ts.packet(0x100, false, b);
        ts.packet(0x100, false, c);
        ts.pes(0x100, d);
        cases.push_back({"PesLengthZero", ts.bytes, joined({a, b, c, d})});
    }
    {
        TsBuilder ts;  // PES length 3: shorter than its own header
        ts.pat({{1, 0x1000}});
        ts.pmt(0x1000, {{15, 0x100}});
        ts.packet(0x100, true, TsBuilder::pesStart(0xC0, 3, 0, a));
        ts.packet(0x100, false, b);
        cases.push_back({"PesLengthThree", ts.bytes, {}});
    }
    {
        TsBuilder ts;  // a PES header that claims 200 bytes of header data
        ts.pat({{1, 0x1000}});
        ts.pmt(0x1000, {{15, 0x100}});
        ts.packet(0x100, true, TsBuilder::pesStart(0xC0, 1000, 200, a));
        ts.packet(0x100, false, b);
        ts.pes(0x100, d);
        cases.push_back({"PesHeaderData200", ts.bytes, d});
    }
    {
        TsBuilder ts;  // a video stream id on the audio PID writes nothing
        ts.pat({{1, 0x1000}});
        ts.pmt(0x1000, {{15, 0x100}});
        ts.pes(0x100, a, 0xE0);
        ts.pes(0x100, d);
        cases.push_back({"OtherStreamId", ts.bytes, d});
    }
    for (int adaptation : {183, 184, 255}) {
        TsBuilder ts;  // an adaptation field that fills the packet or claims more
        ts.pat({{1, 0x1000}});
        ts.pmt(0x1000, {{15, 0x100}});
        Bytes p = {0x47, 0x41, 0x00, 0x30, uint8_t(adaptation)};
        const Bytes start = TsBuilder::pesStart(0xC0, 0, 0, a);
        p.resize(188, 0x00);
        for (size_t i = 0; i < start.size() && 188 - start.size() + i < 188; ++i) p[188 - start.size() + i] = start[i];
        ts.raw(p);
        ts.pes(0x100, d);
        cases.push_back({adaptation == 183 ? "Adaptation183" : adaptation == 184 ? "Adaptation184" : "Adaptation255",
                         ts.bytes, d});
    }
    {
        TsBuilder ts;  // program_info_length 0xFFF: no entry lies within the packet
        ts.pat({{1, 0x1000}});
        ts.pmt(0x1000, {{15, 0x100}}, 0xFFF);
        ts.pes(0x100, d);
        cases.push_back({"ProgramInfoLength0xFFF", ts.bytes, {}});
    }
    {
        TsBuilder ts;  // a section that claims more than its packet holds
        ts.pat({{1, 0x1000}});
        ts.pmt(0x1000, {{15, 0x100}}, 0, 1000);
        ts.pes(0x100, d);
        cases.push_back({"SectionLongerThanItsPacket", ts.bytes, d});
    }
    {
        TsBuilder ts;  // program 0 (the network PID) first in the PAT, and a pointer field
        ts.pat({{0, 0x10}, {1, 0x1000}}, 5);
        ts.pmt(0x10, {{15, 0x300}});
        ts.pmt(0x1000, {{15, 0x100}});
        ts.pes(0x300, a);
        ts.pes(0x100, d);
        cases.push_back({"ProgramZeroFirst", ts.bytes, d});
    }
    {
        TsBuilder ts;  // another table between the PAT and the PMT looks like a PMT
        ts.pat({{1, 0x1000}});
        ts.pmt(0x11, {{15, 0x300}});
        ts.pmt(0x1000, {{15, 0x100}});
        ts.pes(0x300, a);
        ts.pes(0x100, d);
        cases.push_back({"PacketBetweenPatAndPmt", ts.bytes, d});
    }
    {
        TsBuilder ts;  // a 187-byte tail is no packet
        ts.pat({{1, 0x1000}});
        ts.pmt(0x1000, {{15, 0x100}});
        ts.pes(0x100, d);
        Bytes tail(187, 0x47);
        ts.bytes.insert(ts.bytes.end(), tail.begin(), tail.end());
        cases.push_back({"Tail187", ts.bytes, d});
    }
    {
        Bytes noSync = pattern(188 * 6, 3);
        for (auto& byte : noSync)
            if (byte == 0x47) byte = 0x46;
        cases.push_back({"NoSyncByte", noSync, {}});
    }
    {
        TsBuilder ts;  // audio before any table, and packets without a payload
        ts.pes(0x100, a);
        ts.pat({{1, 0x1000}});
        ts.raw({0x47, 0x01, 0x00, 0x20, 183});
        ts.pmt(0x1000, {{15, 0x100}});
        ts.pes(0x100, d);
        cases.push_back({"AudioBeforeTheTables", ts.bytes, d});
    }
    cases.push_back({"Empty", {}, {}});
    return cases;
}

}  // namespace qt::test::hls
