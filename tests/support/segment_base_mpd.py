#!/usr/bin/env python3
"""Writes DIR/manifest.mpd for DIR/video.mp4 and DIR/audio.mp4: fragmented files
whose sidx index follows the movie box, addressed with SegmentBase byte ranges."""
import struct
import sys


def ranges(path):
    data = open(path, 'rb').read()
    at, found = 0, {}
    while at + 8 <= len(data):
        size, kind = struct.unpack('>I4s', data[at:at + 8])
        if size < 8:
            break
        found.setdefault(kind.decode('latin-1'), (at, at + size - 1))
        at += size
    return found['moov'][1], found['sidx']


def main(directory):
    sets = []
    for name, mime, codecs in (('video', 'video/mp4', 'avc1.42c00c'), ('audio', 'audio/mp4', 'mp4a.40.2')):
        init_end, (index_first, index_last) = ranges(f'{directory}/{name}.mp4')
        sets.append(f'  <AdaptationSet contentType="{name}" mimeType="{mime}">\n'
                    f'   <Representation id="{name}" codecs="{codecs}" bandwidth="100000">\n'
                    f'    <BaseURL>{name}.mp4</BaseURL>\n'
                    f'    <SegmentBase indexRange="{index_first}-{index_last}">'
                    f'<Initialization range="0-{init_end}"/></SegmentBase>\n'
                    f'   </Representation>\n'
                    f'  </AdaptationSet>\n')
    with open(f'{directory}/manifest.mpd', 'w') as out:
        out.write('<?xml version="1.0" encoding="utf-8"?>\n'
                  '<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT6.0S"'
                  ' minBufferTime="PT2S" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011">\n'
                  ' <Period start="PT0S">\n' + ''.join(sets) + ' </Period>\n</MPD>\n')


main(sys.argv[1])
