-- Wireshark/tshark dissector for libkvnet notifications over TCP and UDP.
--
-- Load it for one run:   tshark -X lua_script:/usr/share/kvnet/wireshark/kvnet.lua -r capture.pcap
-- or for every run:      cp kvnet.lua ~/.local/lib/wireshark/plugins/
--
-- A notification message starts with an 8-byte head: the callback handle (u32) and a second word.
--   plain:   the second word is zero; the content runs to the end of the connection or datagram.
--   framed:  the second word is form (u4) | content length (u28), big-endian.
--              form 0xA: the content follows at once
--              form 0xB: sender id (u64) and sequence (u32) follow, then the content
-- A sink answers each framed message with an 8-byte record: 0xAC | status u8 | 0x0000 | sequence.
-- A kept connection starts with a greeting, a form-0xA message to handle 4294967295 with the
-- content "kvnet-id"; libkvnet's sink answers it with 0xAC 0x00 0x0008 0x00000000 and its
-- instance id (u64), 16 bytes in all.
--
-- Preferences (Edit > Preferences > Protocols > KVNET, or -o kvnet.tcp_ports:5023-5040) name the
-- sinks' ports; any other port can be decoded with "Decode As" (-d tcp.port==N,kvnet).

local kvnet = Proto("kvnet", "kvnet notifications")

local FORM_PLAIN = 0x0
local FORM_FRAMED = 0xA
local FORM_KEPT = 0xB
local HEAD_SIZE = 8
local KEPT_FIELDS_SIZE = 12
local ANSWER_SIZE = 8
local ANSWER_MARK = 0xAC
local IDENTIFIED_SIZE = 16

local form_names = {
    [FORM_PLAIN] = "plain",
    [FORM_FRAMED] = "framed",
    [FORM_KEPT] = "framed, kept",
}

local status_names = {
    [0] = "delivered",
    [1] = "callback failed",
    [2] = "unknown handle",
    [3] = "not permitted",
    [4] = "over size",
    [5] = "malformed",
    [6] = "sink closing",
    [7] = "duplicate",
}
local STATUS_COUNT = 8

local f = kvnet.fields
f.handle = ProtoField.uint32("kvnet.handle", "Handle", base.DEC)
f.form = ProtoField.uint8("kvnet.form", "Form", base.HEX, form_names, 0xF0)
f.length = ProtoField.uint32("kvnet.length", "Content length", base.DEC, nil, 0x0FFFFFFF)
f.plain_word = ProtoField.uint32("kvnet.plain_word", "High word of the handle", base.HEX)
f.sender_id = ProtoField.uint64("kvnet.sender_id", "Sender id", base.HEX)
f.sequence = ProtoField.uint32("kvnet.sequence", "Sequence", base.DEC)
f.content = ProtoField.bytes("kvnet.content", "Content")
f.id = ProtoField.uint32("kvnet.id", "Id (content read as a long)", base.DEC)
f.plain_frame = ProtoField.framenum("kvnet.plain_frame", "Plain message begins in frame")
f.data = ProtoField.bytes("kvnet.data", "Undecoded bytes")
f.answer_mark = ProtoField.uint8("kvnet.answer.mark", "Answer mark", base.HEX)
f.answer_status = ProtoField.uint8("kvnet.answer.status", "Status", base.DEC, status_names)
f.answer_reserved = ProtoField.uint16("kvnet.answer.reserved", "Reserved", base.HEX)
f.answer_sequence = ProtoField.uint32("kvnet.answer.sequence", "Sequence", base.DEC)
f.answer_instance_id = ProtoField.uint64("kvnet.answer.instance_id", "Sink instance id", base.HEX)

local ef_bad_form = ProtoExpert.new("kvnet.bad_form", "Unknown form in the head",
    expert.group.MALFORMED, expert.severity.ERROR)
local ef_plain_bits = ProtoExpert.new("kvnet.plain_bits",
    "Plain head whose last four bytes are not zero (a receiver ignores them)",
    expert.group.PROTOCOL, expert.severity.WARN)
local ef_truncated = ProtoExpert.new("kvnet.truncated", "Message ends before its head or content",
    expert.group.MALFORMED, expert.severity.ERROR)
local ef_bad_answer = ProtoExpert.new("kvnet.answer.bad", "Not an answer record",
    expert.group.MALFORMED, expert.severity.ERROR)
local ef_refused = ProtoExpert.new("kvnet.answer.refused", "The sink refused the message",
    expert.group.RESPONSE_CODE, expert.severity.WARN)
kvnet.experts = { ef_bad_form, ef_plain_bits, ef_truncated, ef_bad_answer, ef_refused }

local DEFAULT_PORTS = "5023-5040"
kvnet.prefs.tcp_ports = Pref.range("TCP ports", DEFAULT_PORTS,
    "TCP ports of callback sinks (a range such as 5023-5040; commas separate ranges)", 65535)
kvnet.prefs.udp_ports = Pref.range("UDP ports", DEFAULT_PORTS,
    "UDP ports of callback sinks (a range such as 5023-5040; commas separate ranges)", 65535)

-- The port type TCP gives the packets it hands on (port_type PT_TCP in Wireshark's headers).
local PT_TCP = 2
local tcp_stream_f = Field.new("tcp.stream")
local udp_stream_f = Field.new("udp.stream")

-- "5023-5040,6000" as a list of {low, high}.
local function parse_ranges(text)
    local ranges = {}
    for part in string.gmatch(tostring(text or ""), "[^,%s]+") do
        local lo, hi = string.match(part, "^(%d+)-(%d+)$")
        if lo == nil then
            lo = string.match(part, "^(%d+)$")
            hi = lo
        end
        if lo ~= nil then
            ranges[#ranges + 1] = { tonumber(lo), tonumber(hi) }
        end
    end
    return ranges
end

local function in_ranges(ranges, port)
    for _, r in ipairs(ranges) do
        if port >= r[1] and port <= r[2] then
            return true
        end
    end
    return false
end

-- Per connection (TCP stream or UDP conversation): which side notifies, and where a plain
-- message began. Filled by the first dissection in frame order (init clears it before each
-- pass over the file, tshark -2 included); later random access only reads it.
local conversations = {}

function kvnet.init()
    conversations = {}
end

local function endpoint(addr, port)
    return tostring(addr) .. ":" .. tostring(port)
end

local function conversation(pinfo, is_tcp)
    local stream
    if is_tcp then
        stream = tcp_stream_f()
    else
        stream = udp_stream_f()
    end
    local key
    if stream ~= nil then
        key = (is_tcp and "tcp " or "udp ") .. tostring(stream.value)
    else
        -- Fields are only extracted into a tree, and a pass may build none (tshark -2's first);
        -- then the two endpoints stand for the connection.
        local a, b = endpoint(pinfo.src, pinfo.src_port), endpoint(pinfo.dst, pinfo.dst_port)
        if a > b then
            a, b = b, a
        end
        key = (is_tcp and "tcp " or "udp ") .. a .. " " .. b
    end
    local conv = conversations[key]
    if conv == nil then
        conv = { tcp = is_tcp }
        conversations[key] = conv
    end
    return conv
end

local function looks_like_answer(tvb, offset)
    local avail = tvb:len() - offset
    return avail >= ANSWER_SIZE and avail % ANSWER_SIZE == 0 and
        tvb(offset, 1):uint() == ANSWER_MARK and tvb(offset + 1, 1):uint() < STATUS_COUNT and
        tvb(offset + 2, 2):uint() == 0
end

-- Answers flow from the sink's port. When both or neither port is a sink port (Decode As), the
-- side that spoke first is the notifier, unless its first bytes are answer records.
local function from_sink(tvb, pinfo, conv, ranges)
    local src, dst = in_ranges(ranges, pinfo.src_port), in_ranges(ranges, pinfo.dst_port)
    if src ~= dst then
        return src
    end
    local me = endpoint(pinfo.src, pinfo.src_port)
    if conv.notifier == nil then
        if looks_like_answer(tvb, 0) then
            conv.notifier = endpoint(pinfo.dst, pinfo.dst_port)
        else
            conv.notifier = me
        end
    end
    return conv.notifier ~= me
end

-- Asks TCP for more bytes; false when it cannot reassemble (UDP, or reassembly switched off).
local function want_more(pinfo, offset, missing)
    if pinfo.can_desegment == 0 then
        return false
    end
    pinfo.desegment_offset = offset
    pinfo.desegment_len = missing
    return true
end

local function add_content(subtree, tvb, offset, length)
    if length > 0 then
        subtree:add(f.content, tvb(offset, length))
    end
    -- The base content is the notification's id as a typed long; the receiver reads its
    -- first four bytes.
    if length == 8 then
        subtree:add(f.id, tvb(offset, 4))
    end
end

-- One plain message: the handle, then everything to the end of this segment or datagram.
local function dissect_plain(tvb, pinfo, tree, conv, offset, summary)
    local len = tvb:len()
    local handle = tvb(offset, 4):uint()
    local word = tvb(offset + 4, 4):uint()
    local subtree = tree:add(kvnet, tvb(offset), "kvnet plain message, handle " .. handle)
    subtree:add(f.handle, tvb(offset, 4))
    subtree:add(f.form, tvb(offset + 4, 1))
    if word ~= 0 then
        subtree:add(f.plain_word, tvb(offset + 4, 4))
        subtree:add_proto_expert_info(ef_plain_bits)
    end
    local clen = len - offset - HEAD_SIZE
    add_content(subtree, tvb, offset + HEAD_SIZE, clen)
    if conv.plain == nil and conv.tcp then
        conv.plain = { frame = pinfo.number, handle = handle, head_content = clen }
    end
    local text = "Plain handle=" .. handle
    if clen == 8 then
        text = text .. " id=" .. tvb(offset + HEAD_SIZE, 4):uint()
    else
        text = text .. " content=" .. clen .. "B"
    end
    summary[#summary + 1] = text
end

-- A later TCP segment of a plain message: all of it is content.
local function dissect_plain_rest(tvb, pinfo, tree, conv, summary)
    local plain = conv.plain
    if plain.next_frame == nil then
        plain.next_frame = pinfo.number
    end
    local subtree = tree:add(kvnet, tvb(), "kvnet plain message, handle " .. plain.handle ..
        " (continued)")
    subtree:add(f.plain_frame, plain.frame):set_generated()
    local len = tvb:len()
    -- The id shows when the handle came alone and these are the first eight content bytes.
    if plain.head_content == 0 and plain.next_frame == pinfo.number then
        add_content(subtree, tvb, 0, len)
        if len == 8 then
            summary[#summary + 1] = "Plain handle=" .. plain.handle .. " id=" .. tvb(0, 4):uint()
            return
        end
    else
        subtree:add(f.content, tvb())
    end
    summary[#summary + 1] = "Plain handle=" .. plain.handle .. " content continued"
end

-- Returns the bytes consumed, or nil when the rest of the buffer was taken (or more is needed).
local function dissect_message(tvb, pinfo, tree, conv, offset, summary)
    local len = tvb:len()
    local avail = len - offset
    if avail < HEAD_SIZE then
        -- The length is not known yet: ask for one more segment, not for the head's rest, so
        -- that TCP records one reassembly for the whole message (as tcp_dissect_pdus does).
        if want_more(pinfo, offset, DESEGMENT_ONE_MORE_SEGMENT) then
            return nil
        end
        local subtree = tree:add(kvnet, tvb(offset), "kvnet message, truncated head")
        subtree:add(f.data, tvb(offset))
        if not conv.tcp and offset == 0 and avail == 2 then
            -- Older UDP servers end their own blocked wait with a two-byte datagram.
            subtree:add_proto_expert_info(ef_truncated,
                "Two bytes hold no head (an older UDP server wakes itself this way on close)")
        else
            subtree:add_proto_expert_info(ef_truncated)
        end
        summary[#summary + 1] = "Truncated head"
        return nil
    end
    local handle = tvb(offset, 4):uint()
    local word = tvb(offset + 4, 4):uint()
    local form = math.floor(word / 0x10000000)
    local clen = word % 0x10000000
    if form == FORM_PLAIN then
        dissect_plain(tvb, pinfo, tree, conv, offset, summary)
        return nil
    end
    if form ~= FORM_FRAMED and form ~= FORM_KEPT then
        local subtree = tree:add(kvnet, tvb(offset), "kvnet message, unknown form")
        subtree:add(f.handle, tvb(offset, 4))
        subtree:add(f.form, tvb(offset + 4, 1))
        subtree:add_proto_expert_info(ef_bad_form,
            string.format("Unknown form 0x%X in the head", form))
        if avail > HEAD_SIZE then
            subtree:add(f.data, tvb(offset + HEAD_SIZE))
        end
        summary[#summary + 1] = string.format("Malformed handle=%d form=0x%X", handle, form)
        return nil
    end
    local head = HEAD_SIZE
    if form == FORM_KEPT then
        head = HEAD_SIZE + KEPT_FIELDS_SIZE
    end
    local total = head + clen
    local truncated = false
    if avail < total then
        if want_more(pinfo, offset, total - avail) then
            return nil
        end
        truncated = true
    end
    local shown = math.min(total, avail)
    local subtree = tree:add(kvnet, tvb(offset, shown),
        string.format("kvnet %s message, handle %d", form_names[form], handle))
    subtree:add(f.handle, tvb(offset, 4))
    subtree:add(f.form, tvb(offset + 4, 1))
    subtree:add(f.length, tvb(offset + 4, 4))
    local text = string.format("%s handle=%d", form == FORM_KEPT and "Kept" or "Framed", handle)
    if form == FORM_KEPT and avail >= head then
        subtree:add(f.sender_id, tvb(offset + 8, 8))
        subtree:add(f.sequence, tvb(offset + 16, 4))
        text = text .. " seq=" .. tvb(offset + 16, 4):uint()
    end
    if truncated then
        if avail > head then
            subtree:add(f.content, tvb(offset + head, avail - head))
        end
        subtree:add_proto_expert_info(ef_truncated)
        summary[#summary + 1] = text .. " truncated"
        return nil
    end
    add_content(subtree, tvb, offset + head, clen)
    if clen == 8 then
        text = text .. " id=" .. tvb(offset + head, 4):uint()
    else
        text = text .. " len=" .. clen
    end
    summary[#summary + 1] = text
    return total
end

-- Returns the bytes consumed, or nil when the rest of the buffer was taken (or more is needed).
local function dissect_answer(tvb, pinfo, tree, offset, summary)
    local avail = tvb:len() - offset
    if avail < ANSWER_SIZE then
        if want_more(pinfo, offset, ANSWER_SIZE - avail) then
            return nil
        end
        local subtree = tree:add(kvnet, tvb(offset), "kvnet answer, truncated")
        subtree:add(f.data, tvb(offset))
        subtree:add_proto_expert_info(ef_truncated)
        summary[#summary + 1] = "Truncated answer"
        return nil
    end
    if tvb(offset, 1):uint() ~= ANSWER_MARK then
        local subtree = tree:add(kvnet, tvb(offset), "kvnet answer, bad mark")
        subtree:add(f.data, tvb(offset))
        subtree:add_proto_expert_info(ef_bad_answer,
            string.format("Not an answer record: mark 0x%02X, not 0xAC", tvb(offset, 1):uint()))
        summary[#summary + 1] = "Not an answer"
        return nil
    end
    local status = tvb(offset + 1, 1):uint()
    local sequence = tvb(offset + 4, 4):uint()
    if status == 0 and tvb(offset + 2, 2):uint() == IDENTIFIED_SIZE - ANSWER_SIZE and sequence == 0 then
        -- The answer to a greeting, with the sink's instance id.
        if avail < IDENTIFIED_SIZE then
            if want_more(pinfo, offset, IDENTIFIED_SIZE - avail) then
                return nil
            end
            local subtree = tree:add(kvnet, tvb(offset), "kvnet answer, truncated")
            subtree:add(f.data, tvb(offset))
            subtree:add_proto_expert_info(ef_truncated)
            summary[#summary + 1] = "Truncated answer"
            return nil
        end
        local instance = tvb(offset + 8, 8):uint64()
        local subtree = tree:add(kvnet, tvb(offset, IDENTIFIED_SIZE),
            "kvnet answer: greeting, instance id 0x" .. instance:tohex())
        subtree:add(f.answer_mark, tvb(offset, 1))
        subtree:add(f.answer_status, tvb(offset + 1, 1))
        subtree:add(f.answer_reserved, tvb(offset + 2, 2))
        subtree:add(f.answer_sequence, tvb(offset + 4, 4))
        subtree:add(f.answer_instance_id, tvb(offset + 8, 8))
        summary[#summary + 1] = "Answer greeting instance id 0x" .. instance:tohex()
        return IDENTIFIED_SIZE
    end
    local name = status_names[status] or "unknown"
    local subtree = tree:add(kvnet, tvb(offset, ANSWER_SIZE),
        string.format("kvnet answer: %s, sequence %d", name, sequence))
    subtree:add(f.answer_mark, tvb(offset, 1))
    local status_item = subtree:add(f.answer_status, tvb(offset + 1, 1))
    subtree:add(f.answer_reserved, tvb(offset + 2, 2))
    subtree:add(f.answer_sequence, tvb(offset + 4, 4))
    if status >= STATUS_COUNT then
        status_item:add_proto_expert_info(ef_bad_answer,
            string.format("Not an answer record: unknown status %d", status))
    elseif status ~= 0 then
        status_item:add_proto_expert_info(ef_refused, "The sink refused the message: " .. name)
    end
    if tvb(offset + 2, 2):uint() ~= 0 then
        subtree:add_proto_expert_info(ef_bad_answer, "Not an answer record: reserved bytes set")
    end
    summary[#summary + 1] = string.format("Answer %s seq=%d", name, sequence)
    return ANSWER_SIZE
end

function kvnet.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    local is_tcp = pinfo.port_type == PT_TCP
    local ranges = parse_ranges(is_tcp and kvnet.prefs.tcp_ports or kvnet.prefs.udp_ports)
    local conv = conversation(pinfo, is_tcp)
    local summary = {}
    if len == 0 then
        return 0
    end
    if from_sink(tvb, pinfo, conv, ranges) then
        local offset = 0
        while offset < len do
            local used = dissect_answer(tvb, pinfo, tree, offset, summary)
            if used == nil then
                break
            end
            offset = offset + used
        end
    elseif is_tcp and conv.plain ~= nil and pinfo.number > conv.plain.frame then
        dissect_plain_rest(tvb, pinfo, tree, conv, summary)
    else
        local offset = 0
        while offset < len do
            local used = dissect_message(tvb, pinfo, tree, conv, offset, summary)
            if used == nil then
                break
            end
            offset = offset + used
        end
    end
    if #summary > 0 then
        -- TCP calls once per reassembled message and once for the rest of a segment, fencing
        -- the column between calls: later calls add to what the first one wrote.
        local text = table.concat(summary, "; ")
        if tostring(pinfo.cols.protocol) == "KVNET" then
            pinfo.cols.info:append("; " .. text)
        else
            pinfo.cols.protocol = "KVNET"
            pinfo.cols.info = text
        end
    end
    return len
end

-- Registers the dissector on the ports of the preferences, and for Decode As on any port.
local registered = { tcp = nil, udp = nil }

local function register_ports()
    local tables = {
        tcp = { DissectorTable.get("tcp.port"), kvnet.prefs.tcp_ports },
        udp = { DissectorTable.get("udp.port"), kvnet.prefs.udp_ports },
    }
    for name, entry in pairs(tables) do
        local dt, ports = entry[1], entry[2]
        if registered[name] ~= nil then
            dt:remove(registered[name], kvnet)
        end
        local text = tostring(ports)
        if text ~= "" then
            dt:add(text, kvnet)
        end
        registered[name] = text
    end
end

function kvnet.prefs_changed()
    register_ports()
end

register_ports()
DissectorTable.get("tcp.port"):add_for_decode_as(kvnet)
DissectorTable.get("udp.port"):add_for_decode_as(kvnet)
