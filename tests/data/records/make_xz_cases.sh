#!/bin/sh
# Writes the xz decoder's test cases into folder $1 with the xz tool, at test time: compressed files
# of every kind the readers take (or must refuse), what xz -dc makes of each, and cases.txt, one
# case a line: "<name> <file> ok" (the decoded bytes are in <name>.plain) or "<name> <file> error
# <words the error names>". The Linux and the Wine tests read the same cases.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
: > cases.txt

# Record lines as the plant writes them: time stamps, names, numbers; the large one gives several
# blocks and outgrows a small dictionary. Random bytes do not compress: LZMA2 stores them as they are.
awk 'BEGIN { srand(15); for (i = 0; i < 1500; i++)
  printf "{\"t\": %.3f, \"name\": \"mixer-%d\", \"vals\": [%d, %.4f, null, true], \"state\": \"%s\"}\n",
    1700000000 + i * 0.25, i % 17, i * 7 % 1000, rand() * 100, (rand() < 0.9 ? "running" : "stopped") }' > small.jsonl
awk 'BEGIN { srand(16); for (i = 0; i < 12000; i++)
  printf "{\"t\": %.3f, \"name\": \"line-%d\", \"pressure\": %.5f, \"flow\": %.3f, \"alarms\": [%d, %d]}\n",
    1700000000 + i, i % 41, rand() * 10, rand() * 1000, int(rand() * 5), int(rand() * 50) }' > big.jsonl
head -c 300000 /dev/urandom > random.bin
# Random bytes between record lines: stored chunks and LZMA chunks in one block.
{ head -c 100000 small.jsonl; head -c 70000 random.bin; cat small.jsonl; } > mixed.bin

ok() {  # name, input, xz options...
  name=$1 input=$2
  shift 2
  xz -c "$@" < "$input" > "$name.xz"
  xz -dc < "$name.xz" > "$name.plain"
  echo "$name $name.xz ok" >> cases.txt
}
refused() {  # name, error words, input, xz options...
  name=$1 words=$2 input=$3
  shift 3
  xz -c "$@" < "$input" > "$name.xz"
  echo "$name $name.xz error $words" >> cases.txt
}

for level in 0 1 2 3 4 5 6 7 8 9; do ok "level_$level" small.jsonl "-$level"; done
ok extreme_6 small.jsonl -6e
ok extreme_9 small.jsonl -9e
for check in none crc32 crc64 sha256; do ok "check_$check" small.jsonl "--check=$check"; done
ok blocks_threads big.jsonl -T0 --block-size=64KiB
ok blocks_one_thread big.jsonl -T1 --block-size=100KiB
ok small_dictionary big.jsonl --lzma2=preset=6,dict=64KiB
ok literal_bits small.jsonl --lzma2=preset=1,lc=0,lp=2,pb=0
ok stored_chunks random.bin -6
ok stored_and_lzma_chunks mixed.bin -6 --block-size=150KiB
ok empty_stream /dev/null

ok lzma_alone small.jsonl --format=lzma
ok lzma_alone_big big.jsonl --format=lzma --lzma1=preset=6,dict=64KiB,lc=4,lp=0,pb=0
# xz -dc's own tests give the plain bytes of the files put together below.
cat level_1.xz check_sha256.xz check_none.xz > concatenated.xz
cat level_1.plain check_sha256.plain check_none.plain > concatenated.plain
echo "concatenated concatenated.xz ok" >> cases.txt
{ cat check_crc32.xz; printf '\0\0\0\0'; cat empty_stream.xz; cat level_0.xz; printf '\0\0\0\0\0\0\0\0'; } > padded.xz
cat check_crc32.plain level_0.plain > padded.plain
echo "padded padded.xz ok" >> cases.txt

refused filter_bcj "BCJ x86" small.jsonl --x86 --lzma2
refused filter_delta "delta" small.jsonl --delta=dist=4 --lzma2
{ cat check_crc32.xz; printf '\0\0\0'; } > odd_padding.xz
echo "odd_padding odd_padding.xz error stream padding" >> cases.txt
{ cat lzma_alone.xz; printf '\0\0\0\0'; } > lzma_alone_with_padding.xz
echo "lzma_alone_with_padding lzma_alone_with_padding.xz error after the end" >> cases.txt
cp small.jsonl plain_text.xz
echo "plain_text plain_text.xz error not xz or lzma data" >> cases.txt
