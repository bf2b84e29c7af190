// A loopback forwarder in front of the MCP server for peers that send no token: it adds the
// Authorization header and passes every other header on, Host and Origin included, rewriting
// only its own host:port to the server's.
import http from 'node:http';

export function startForwarder(targetPort, token) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const own = `${server.address().address}:${server.address().port}`;
      const ownNames = [own, `localhost:${server.address().port}`];
      const rewrite = (value) => {
        if (value === undefined) return value;
        for (const name of ownNames) {
          if (value === name) return `127.0.0.1:${targetPort}`;
          if (value.endsWith(`//${name}`)) return value.slice(0, value.length - name.length) + `127.0.0.1:${targetPort}`;
        }
        return value;
      };
      const headers = { ...req.headers, authorization: `Bearer ${token}` };
      headers.host = rewrite(req.headers.host);
      if (req.headers.origin !== undefined) headers.origin = rewrite(req.headers.origin);
      const upstream = http.request(
        { host: '127.0.0.1', port: targetPort, method: req.method, path: req.url, headers, setHost: false },
        (up) => {
          res.writeHead(up.statusCode, up.headers);
          up.pipe(res);
        });
      upstream.on('error', () => {
        res.writeHead(502);
        res.end();
      });
      req.pipe(upstream);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}
