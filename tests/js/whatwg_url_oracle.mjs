// Reads a JSON array of texts (the first argument) and prints, as one JSON array, whether Node's
// WHATWG URL parser reads each one as an absolute http: or https: URL with a host.
const texts = JSON.parse(process.argv[2]);
const answers = texts.map((text) => {
  try {
    const url = new URL(text);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
  } catch {
    return false;
  }
});
process.stdout.write(JSON.stringify(answers) + '\n');
