#include "seat/redis/scripts.hpp"

#include "seat/session_backend.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <string_view>
#include <utility>

namespace license_server::seat::session {

namespace {

constexpr std::string_view PRELUDE = R"lua(
local now = tonumber(ARGV[1])
if now == 0 then now = tonumber(redis.call('TIME')[1]) end
local P = ARGV[2]
local ALL = P .. ':all'
local COUNTS = P .. ':counts'
local TOKENS = P .. ':tokens'
local function pool_field(lic, prod) return #lic .. ':' .. lic .. ':' .. prod end
local function pool_key(lic, prod) return P .. ':pool:' .. pool_field(lic, prod) end
local function session_key(tok) return P .. ':session:' .. tok end
local function drop(tok)
  local sk = session_key(tok)
  local f = redis.call('HMGET', sk, 'license', 'product')
  redis.call('DEL', sk)
  redis.call('ZREM', ALL, tok)
  if f[1] then redis.call('ZREM', pool_key(f[1], f[2]), tok) end
  redis.call('ZREM', TOKENS, tok)
  if f[1] and redis.call('HINCRBY', COUNTS, pool_field(f[1], f[2]), -1) <= 0 then
    redis.call('HDEL', COUNTS, pool_field(f[1], f[2]))
  end
  return {f[1] or '', f[2] or ''}
end
local function evict()
  local out = {}
  for _, tok in ipairs(redis.call('ZRANGEBYSCORE', ALL, '-inf', '(' .. (now - @STALE@))) do
    local f = drop(tok)
    out[#out + 1] = f[1]; out[#out + 1] = f[2]; out[#out + 1] = tok
  end
  return out
end
local function active(pk) return redis.call('ZCOUNT', pk, '(' .. (now - @TTL@), '+inf') end
local function pool_of(field)
  local n, rest = string.match(field, '^(%d+):(.*)$')
  n = tonumber(n)
  return string.sub(rest, 1, n), string.sub(rest, n + 2)
end
local function index_matches()
  local total = redis.call('ZCARD', ALL)
  if redis.call('ZCARD', TOKENS) ~= total then return false end
  local sum = 0
  for _, v in ipairs(redis.call('HVALS', COUNTS)) do sum = sum + tonumber(v) end
  return sum == total
end
local function ensure_index()
  if index_matches() then return end
  redis.call('DEL', COUNTS, TOKENS)
  for _, tok in ipairs(redis.call('ZRANGE', ALL, 0, -1)) do
    local f = redis.call('HMGET', session_key(tok), 'license', 'product')
    redis.call('ZADD', TOKENS, 0, tok)
    if f[1] then redis.call('HINCRBY', COUNTS, pool_field(f[1], f[2]), 1) end
  end
end
)lua";

// ARGV[3] product, [4] token, [5] peer, [6] subject, then (license, max_seats)
// pairs. Returns {evicted, 0, now} when no candidate has a free seat, else
// {evicted, candidate (from 1), now, seats_in_use, max_seats}. An odd number
// of arguments ends with a deadline, in milliseconds by the Redis clock: the
// caller has stopped waiting after it, so the script then does nothing and
// returns {{}, -1, now}.
constexpr std::string_view CHECKOUT = R"lua(
if #ARGV % 2 == 1 then
  local t = redis.call('TIME')
  if tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > tonumber(ARGV[#ARGV]) then return {{}, -1, now} end
end
local evicted = evict()
local product, token = ARGV[3], ARGV[4]
local best, best_free, best_in_use = 0, 0, 0
local k = 0
for i = 7, #ARGV - 1, 2 do
  k = k + 1
  local max = tonumber(ARGV[i + 1])
  local in_use = active(pool_key(ARGV[i], product))
  if max > in_use and max - in_use > best_free then best, best_free, best_in_use = k, max - in_use, in_use end
end
if best == 0 then return {evicted, 0, now} end
local lic, max = ARGV[5 + 2 * best], ARGV[6 + 2 * best]
local sk = session_key(token)
if redis.call('EXISTS', sk) == 1 then return redis.error_reply('session token already in use') end
redis.call('HSET', sk, 'license', lic, 'product', product, 'max_seats', max, 'peer', ARGV[5], 'last_peer', ARGV[5],
           'subject', ARGV[6], 'checked_out', now, 'heartbeat', now)
redis.call('ZADD', ALL, now, token)
redis.call('ZADD', pool_key(lic, product), now, token)
redis.call('HINCRBY', COUNTS, pool_field(lic, product), 1)
redis.call('ZADD', TOKENS, 0, token)
return {evicted, best, now, best_in_use + 1, tonumber(max)}
)lua";

// ARGV[3] token, [4] peer. {evicted} for an unknown token, else
// {evicted, license, product, now, seats_in_use}.
constexpr std::string_view HEARTBEAT = R"lua(
local evicted = evict()
local token = ARGV[3]
local sk = session_key(token)
local f = redis.call('HMGET', sk, 'license', 'product')
if not f[1] then return {evicted} end
redis.call('HSET', sk, 'heartbeat', now, 'last_peer', ARGV[4])
redis.call('ZADD', ALL, now, token)
local pk = pool_key(f[1], f[2])
redis.call('ZADD', pk, now, token)
return {evicted, f[1], f[2], now, active(pk)}
)lua";

// ARGV[3] token; evicts nothing. {{}} for an unknown token, else
// {{}, license, product, max_seats, seats_in_use}.
constexpr std::string_view CHECKIN = R"lua(
local f = redis.call('HMGET', session_key(ARGV[3]), 'license', 'product', 'max_seats')
if not f[1] then return {{}} end
drop(ARGV[3])
return {{}, f[1], f[2], tonumber(f[3]), active(pool_key(f[1], f[2]))}
)lua";

// ARGV[3] license, [4] product. {evicted, seats_in_use}.
constexpr std::string_view COUNT = R"lua(
local evicted = evict()
return {evicted, active(pool_key(ARGV[3], ARGV[4]))}
)lua";

constexpr std::string_view EVICT = R"lua(
return {evict()}
)lua";

// {evicted, now, then per session: token, license, product, peer, last_peer,
// subject, checked_out, heartbeat}.
constexpr std::string_view SNAPSHOT = R"lua(
local evicted = evict()
local out = {evicted, now}
for _, tok in ipairs(redis.call('ZRANGE', ALL, 0, -1)) do
  local f = redis.call('HMGET', session_key(tok), 'license', 'product', 'peer', 'last_peer', 'subject', 'checked_out',
                       'heartbeat')
  out[#out + 1] = tok
  for j = 1, 7 do out[#out + 1] = f[j] or '' end
end
return out
)lua";

// ARGV[3] prefix. {evicted, 'none'}, {evicted, 'ambiguous'} or
// {evicted, 'released', license, product, token}.
constexpr std::string_view RELEASE_PREFIX = R"lua(
local evicted = evict()
ensure_index()
local prefix = ARGV[3]
local match = nil
for _, tok in ipairs(redis.call('ZRANGEBYLEX', TOKENS, '[' .. prefix, '+', 'LIMIT', 0, 2)) do
  if string.sub(tok, 1, #prefix) == prefix then
    if match then return {evicted, 'ambiguous'} end
    match = tok
  end
end
if not match then return {evicted, 'none'} end
local f = drop(match)
return {evicted, 'released', f[1], f[2], match}
)lua";

// ARGV[3] license. {evicted, then (license, product, token) per session released}.
constexpr std::string_view RELEASE_LICENSE = R"lua(
local evicted = evict()
local out = {evicted}
for _, tok in ipairs(redis.call('ZRANGE', ALL, 0, -1)) do
  if redis.call('HGET', session_key(tok), 'license') == ARGV[3] then
    local f = drop(tok)
    out[#out + 1] = f[1]; out[#out + 1] = f[2]; out[#out + 1] = tok
  end
end
return out
)lua";

// {{}, number of sessions removed}.
constexpr std::string_view RELEASE_ALL = R"lua(
local toks = redis.call('ZRANGE', ALL, 0, -1)
for _, tok in ipairs(toks) do drop(tok) end
return {{}, #toks}
)lua";

// ARGV[3] an epoch to set when there is none. Writes in any case, so that a
// store refusing writes says so. {{}, epoch}.
constexpr std::string_view PROBE = R"lua(
local key = P .. ':epoch'
local epoch = redis.call('GET', key) or ARGV[3]
redis.call('SET', key, epoch)
return {{}, epoch}
)lua";

// Checkout under a seat policy. The server computes what the policy asks of
// the client (policy::plan) and passes only numbers; the policy file never
// reaches Redis. ARGV[3] product, [4] token, [5] peer, [6] subject, [7] n,
// then n (license, max_seats, permitted 0/1) triples; then b, then b bounds
// (kind R/M/P, number, document from 1 or 0 for all, rule key); then the
// rule keys the new session counts for, as " k1 k2 " (blank-delimited); then,
// optionally, a deadline as for CHECKOUT.
//
// Counting: a session records in its 'rules' field the keys of the reserve
// and max rules its holder matched at checkout, so the script never needs
// the groups. One pass over the live members of the candidates' pools reads
// 'subject' and 'rules' of each and counts the keys per document; each
// bound then adds up its documents: O(sessions of the product × their keys
// + bounds × documents) per checkout, and no count kept that could drift. (A session
// counts for the rules it matched when granted; membership changed by a
// reload applies to later checkouts.)
//
// Decides as policy::decide does, then inserts. Returns
// {evicted, 0, now, in use per document..., count per bound...} when
// refused, else {evicted, document (from 1), now, seats_in_use, max_seats}.
constexpr std::string_view CHECKOUT_POLICY = R"lua(
local product, token, subject = ARGV[3], ARGV[4], ARGV[6]
local n = tonumber(ARGV[7])
local lic, max, permitted, used = {}, {}, {}, {}
local at = 8
for d = 1, n do
  lic[d], max[d], permitted[d] = ARGV[at], tonumber(ARGV[at + 1]), ARGV[at + 2] == '1'
  at = at + 3
end
local bounds = {}
for b = 1, tonumber(ARGV[at]) do
  bounds[b] = {kind = ARGV[at + 1], number = tonumber(ARGV[at + 2]), doc = tonumber(ARGV[at + 3]), key = ARGV[at + 4],
               count = 0}
  at = at + 4
end
local tags = ARGV[at + 1]
if ARGV[at + 2] then
  local t = redis.call('TIME')
  if tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > tonumber(ARGV[at + 2]) then return {{}, -1, now} end
end
local evicted = evict()
local wanted, per_client = {}, false
for _, b in ipairs(bounds) do
  if b.kind == 'P' then per_client = true else wanted[b.key] = true end
end
local tagged, own = {}, {}
for d = 1, n do
  local toks = redis.call('ZRANGEBYSCORE', pool_key(lic[d], product), '(' .. (now - @TTL@), '+inf')
  used[d] = #toks
  local c, mine = {}, 0
  if #bounds > 0 then
    for _, tok in ipairs(toks) do
      local f = redis.call('HMGET', session_key(tok), 'subject', 'rules')
      if per_client and f[1] == subject then mine = mine + 1 end
      if f[2] then
        for k in string.gmatch(f[2], '%S+') do
          if wanted[k] then c[k] = (c[k] or 0) + 1 end
        end
      end
    end
  end
  tagged[d], own[d] = c, mine
end
for _, b in ipairs(bounds) do
  for d = 1, n do
    if b.doc == 0 or b.doc == d then
      if b.kind == 'P' then b.count = b.count + own[d] else b.count = b.count + (tagged[d][b.key] or 0) end
    end
  end
end
local held, blocked, held_all, blocked_all = {}, {}, 0, false
for d = 1, n do held[d], blocked[d] = 0, false end
for _, b in ipairs(bounds) do
  if b.kind == 'R' then
    if b.count < b.number then
      if b.doc == 0 then held_all = held_all + b.number - b.count else held[b.doc] = held[b.doc] + b.number - b.count end
    end
  elseif b.count >= b.number then
    if b.doc == 0 then blocked_all = true else blocked[b.doc] = true end
  end
end
local unclaimed, mine = 0, {}
for d = 1, n do
  local left = math.max(max[d] - used[d] - held[d], 0)
  unclaimed = unclaimed + left
  mine[d] = 0
  if permitted[d] and not blocked[d] and not blocked_all then mine[d] = left end
end
local spare = math.max(unclaimed - held_all, 0)
local best = 0
for d = 1, n do
  if math.min(mine[d], spare) > 0 and (best == 0 or mine[d] > mine[best]) then best = d end
end
if best == 0 then
  local out = {evicted, 0, now}
  for d = 1, n do out[#out + 1] = used[d] end
  for _, b in ipairs(bounds) do out[#out + 1] = b.count end
  return out
end
local sk = session_key(token)
if redis.call('EXISTS', sk) == 1 then return redis.error_reply('session token already in use') end
redis.call('HSET', sk, 'license', lic[best], 'product', product, 'max_seats', max[best], 'peer', ARGV[5],
           'last_peer', ARGV[5], 'subject', subject, 'checked_out', now, 'heartbeat', now, 'rules', tags)
redis.call('ZADD', ALL, now, token)
redis.call('ZADD', pool_key(lic[best], product), now, token)
redis.call('HINCRBY', COUNTS, pool_field(lic[best], product), 1)
redis.call('ZADD', TOKENS, 0, token)
return {evicted, best, now, used[best] + 1, max[best]}
)lua";

// Evicts nothing. {{}, then (license, product, live sessions) per pair with
// any}: live as the memory store counts them, stale ones left out.
constexpr std::string_view POOL_COUNTS = R"lua(
ensure_index()
local out = {{}}
for _, field in ipairs(redis.call('HKEYS', COUNTS)) do
  local lic, prod = pool_of(field)
  local n = redis.call('ZCOUNT', pool_key(lic, prod), now - @STALE@, '+inf')
  if n > 0 then out[#out + 1] = lic; out[#out + 1] = prod; out[#out + 1] = n end
end
return out
)lua";

// ARGV[3] '1' and [4] the license to show only its pairs ('0': all), [5] '1'
// and [6] the product likewise, [7] the most sessions to list. {evicted, now,
// sessions omitted, then per pair shown: license, product, seats_in_use,
// sessions listed, then per session listed (oldest heartbeat first): token,
// peer, last_peer, subject, checked_out, heartbeat}.
constexpr std::string_view STATUS = R"lua(
local evicted = evict()
ensure_index()
local room = tonumber(ARGV[7])
local pairs_shown = {}
for _, field in ipairs(redis.call('HKEYS', COUNTS)) do
  local lic, prod = pool_of(field)
  if (ARGV[3] ~= '1' or lic == ARGV[4]) and (ARGV[5] ~= '1' or prod == ARGV[6]) then
    pairs_shown[#pairs_shown + 1] = {lic, prod}
  end
end
table.sort(pairs_shown, function(a, b) if a[1] ~= b[1] then return a[1] < b[1] end return a[2] < b[2] end)
local out = {evicted, now, 0}
local omitted = 0
for _, pair in ipairs(pairs_shown) do
  local pk = pool_key(pair[1], pair[2])
  local stored = redis.call('ZCARD', pk)
  local listed = math.min(room, stored)
  out[#out + 1] = pair[1]; out[#out + 1] = pair[2]; out[#out + 1] = active(pk); out[#out + 1] = listed
  if listed > 0 then
    for _, tok in ipairs(redis.call('ZRANGE', pk, 0, listed - 1)) do
      local f = redis.call('HMGET', session_key(tok), 'peer', 'last_peer', 'subject', 'checked_out', 'heartbeat')
      out[#out + 1] = tok
      for j = 1, 5 do out[#out + 1] = f[j] or '' end
    end
  end
  room = room - listed
  omitted = omitted + stored - listed
end
out[3] = omitted
return out
)lua";

constexpr std::array<std::string_view, 13> SCRIPT_BODIES = {
    CHECKOUT,       HEARTBEAT,       CHECKIN,     COUNT, EVICT,           SNAPSHOT,    RELEASE_PREFIX,
    RELEASE_LICENSE, RELEASE_ALL,    PROBE,       CHECKOUT_POLICY, POOL_COUNTS, STATUS};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

const std::array<CompiledScript, SCRIPT_BODIES.size()>& scripts() {
    static const auto compiled = [] {
        std::array<CompiledScript, SCRIPT_BODIES.size()> out;
        for (std::size_t i = 0; i < SCRIPT_BODIES.size(); ++i) {
            auto text = std::string(PRELUDE) + std::string(SCRIPT_BODIES[i]);
            text = replace_all(std::move(text), "@STALE@", std::to_string(SESSION_STALE_SECS));
            text = replace_all(std::move(text), "@TTL@", std::to_string(SESSION_TTL_SECS));
            std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
            SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
            std::string hex;
            for (auto b : digest) hex += fmt::format("{:02x}", b);
            out[i] = CompiledScript{std::move(text), std::move(hex)};
        }
        return out;
    }();
    return compiled;
}

}  // namespace

const CompiledScript& script(Script which) { return scripts()[static_cast<std::size_t>(which)]; }

std::span<const CompiledScript> all_scripts() { return scripts(); }

}  // namespace license_server::seat::session
