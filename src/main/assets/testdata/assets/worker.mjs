self.onmessage = () => postMessage("worker");
